// The exchange's steps around a request, with a spy model: the session
// step, and the work after a request in its fixed order.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "params/model_mutex.h"
#include "params/param_int.h"
#include "support/params/model_fakes.h"
#include "support/web/http_client.h"
#include "web/parameter_exchange.h"

namespace {

// Records the model operations in order; parameters come from the real tree.
class SpyModel : public web::ExchangeModel {
public:
    // The real tree supplies the lock and the parameters, so an update in these tests really
    // changes values. Only the operations that would reach further are replaced by entries in the
    // list.
    ModelMutex& mutex() override { return tree.model().modelMutex(); }
    Param* parameterById(int id) override { return tree.model().parameterById(id); }
    std::span<Param* const> parameters() override { return tree.model().parameters(); }
    void refreshForSession(int guiIndex) override { calls.push_back("refresh " + std::to_string(guiIndex)); }
    void updateAllEnabledStates() override { calls.emplace_back("enabled states"); }
    void readBack() override { calls.emplace_back("read-back"); }
    void applyAllParameters() override { calls.emplace_back("apply"); }
    // The two status values differ, so a test notices when they land in each other's parameter.
    // Asking for them leaves no entry in the list.
    int32_t streamStatus() override { return 2; }
    int32_t audioPlayingNow() override { return 1; }
    BufferLevelHistory* receiverHistory() override { return nullptr; }

    ModelOnFakes tree;
    std::vector<std::string> calls;
};

TEST(ParameterExchangeSteps, AfterARealChangeTheWorkRunsOnceInItsOrder)
{
    SpyModel spy;
    web::ParameterExchange exchange(spy);
    // The callback writes into the same list as the model, which lets one comparison check its
    // place too.
    auto markSettingsChanged = [&] { spy.calls.emplace_back("settings changed"); };

    webtest::CapturedReply set(false);
    // The result tells afterRequest whether a value really changed and must be handed on to it.
    const auto changed = exchange.runUpdate("/update-1/525,0,0,0,0,0,57,48,48,48/4647,0,0,0,0,0,57,48,48,49/", 29, -1,
                                            set.writer(), true, false);
    set.take();
    exchange.afterRequest(changed, markSettingsChanged);
    // The list is compared whole and was not cleared after runUpdate, so the update itself must
    // not call any recorded operation. The enabled states are worked out twice, before the
    // read-back and again after the apply.
    EXPECT_EQ(spy.calls, (std::vector<std::string>{"enabled states", "read-back", "apply", "enabled states",
                                                   "settings changed"}));

    spy.calls.clear();
    webtest::CapturedReply same(false);
    // This repeats the first request's text for 525, so the parameter already has the value.
    const auto unchanged = exchange.runUpdate("/update-1/525,0,0,0,0,0,57,48,48,48/", 29, -1, same.writer(), true, false);
    same.take();
    exchange.afterRequest(unchanged, markSettingsChanged);
    EXPECT_EQ(spy.calls, std::vector<std::string>{"enabled states"}); // a set that changed nothing is a poll
}

TEST(ParameterExchangeSteps, SessionStepShowsTheDecoderFeedbackThenRefreshes)
{
    SpyModel spy;
    web::ParameterExchange exchange(spy);
    // The session number reaches the model unchanged.
    exchange.prepareSession(5);
    EXPECT_EQ(spy.tree.as<PInt>(11714).value(), 2);
    EXPECT_EQ(spy.tree.as<PInt>(11715).value(), 1);
    EXPECT_EQ(spy.calls, std::vector<std::string>{"refresh 5"});
}

TEST(ParameterExchangeSteps, ARefusedSessionStillRefreshesTheFeedbackAndNothingElse)
{
    SpyModel spy;
    web::ParameterExchange exchange(spy);
    web::RouteHandlers routes;
    exchange.install(routes);
    // The test stops here when install left the handler empty, because the next line calls it.
    ASSERT_TRUE(routes.sessionRefused);
    routes.sessionRefused();
    EXPECT_EQ(spy.tree.as<PInt>(11714).value(), 2);
    EXPECT_EQ(spy.tree.as<PInt>(11715).value(), 1);
    EXPECT_TRUE(spy.calls.empty());
}

} // namespace
