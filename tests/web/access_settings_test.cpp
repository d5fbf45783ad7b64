// The settings that decide who reaches the program, set through both web
// protocols against the decoder's real parameter tree: the web interface is
// never switched off from the web (nor is a switch set to anything but 0 or
// 1), the web port is never set to one the server cannot listen on, and
// every change of an access setting is logged with the client's address (the
// stream key's value never).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "params/model_services.h"
#include "params/param_bool.h"
#include "params/param_error_list.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "support/params/model_fakes.h"
#include "support/web/http_client.h"
#include "web/listen_socket.h"
#include "web/parameter_exchange.h"

namespace {

// Sends set requests of the JSON and the update protocol through one exchange bound to a parameter
// tree, then reads the outcome where it shows: the parameter, the web server's settings, the error
// list, the reply and the captured log lines. The fixture gives every test the same starting
// values and replaces the port trial by a fixed answer. The real trial is tested on its own
// against a listening socket.
constexpr uint32_t kColleague = 0x7F000002u; // 127.0.0.2
// The last test types this same text into parameter 11286 and expects it in 5350 once the key is
// activated.
constexpr char kKey[] = "00112233445566778899aabbccddeeff";
// No socket is opened on it: the fixture's port trial refuses this number and accepts every other.
constexpr uint16_t kBusyPort = 8088; // another program listens on it

// The program's stream-key button: activates the typed key.
class TypedKeyActivation final : public StreamKeyActions {
public:
    explicit TypedKeyActivation(ParameterModel& model) : model_(model) {}
    void setStreamPasswordAction(int) override {}
    void setStreamKeyAction(int session) override
    {
        // The typed text is copied into a string of its own first, so that emptying 11286
        // afterwards cannot touch the key handed to 5350.
        Param* typed = model_.parameterById(11286);
        const std::string key = typed->valueText(session);
        model_.parameterById(5350)->setValueText(session, key.c_str());
        typed->setValueText(session, "");
    }

private:
    ParameterModel& model_;
};

class AccessSettings : public ::testing::Test {
protected:
    AccessSettings()
    {
        tree.owner().setStreamKeyActions(&keyButton);
        tree.as<PBool>(524).setValue(true);
        tree.as<PString>(4121).setValue("127.0.0.0/8");
        tree.as<PDec>(525).setValue(8080);
        tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS).dismiss(-1);
    }
    // Members are destroyed in reverse order, keyButton before tree, so the owner has to let go of
    // its pointer here while both still exist.
    ~AccessSettings() override { tree.owner().setStreamKeyActions(nullptr); }

    // One request of the remote-control session by `protocol` from the
    // colleague's address, with the work that follows it; returns the reply.
    std::string run(const std::string& protocol, const std::string& target)
    {
        webtest::CapturedReply reply(false);
        // Only the exact text "json" picks the JSON path; every other name goes to the update one.
        // Both use session 29 and the same client address, which is why the expected reasons and
        // log lines are alike for either protocol.
        const web::SetOutcome outcome =
            protocol == "json" ? exchange.runJson(target, 29, reply.writer(), true, kColleague)
                               : exchange.runUpdate(target, 29, -1, reply.writer(), true, false, kColleague);
        // The outcome of the request is handed on here, before the reply is taken, so a test sees
        // the state after the follow-up work as well.
        exchange.afterRequest(outcome, {});
        return reply.take();
    }

    // Gives the first entry of the error list, or an empty string when there is none, which tests
    // use to state that nothing was refused. They dismiss the list before a try so that the text
    // read belongs to that try.
    std::string errorListText()
    {
        const auto entry = tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS).errorList().entry(0);
        return entry.count > 0 ? entry.text : std::string();
    }

    // The order of the members matters: keyButton, model and exchange are built from the ones
    // above them, and the exchange's log callback writes into logged.
    ModelOnFakes tree;
    TypedKeyActivation keyButton{tree.model()};
    std::vector<std::string> logged;
    web::ProgramExchangeModel model{tree.model(), tree.top(), tree.owner()};
    web::ParameterExchange exchange{model, web::ExchangeParts{.logAccessChange =
                                                                  [this](std::string_view line) {
                                                                      logged.emplace_back(line);
                                                                  },
                                                              .listenProblem = [](uint16_t port) {
                                                                  return port == kBusyPort ? "Address already in use"
                                                                                           : "";
                                                              }}};
};

TEST_F(AccessSettings, WebInterfaceIsNeverSwitchedOffFromTheWeb)
{
    const struct {
        const char* protocol;
        const char* target;
    } offs[] = {
        {"json", "/json-1/{\"524\":{\"new_value\":\"0\"}}"},
        {"update", "/update-1/524,0,0,0,0,0/"},
    };
    for (const auto& off : offs) {
        SCOPED_TRACE(off.protocol);
        tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS).dismiss(-1);
        const std::string reply = run(off.protocol, off.target);
        if (std::string_view(off.protocol) == "json") { // a script reads the refusal in the reply itself
            EXPECT_NE(reply.find("\"ERROR_VALUE_REFUSED\": \"524\""), std::string::npos) << reply;
        }
        // The refusal must hold in both places: the parameter the client sees and the server
        // setting derived from it.
        EXPECT_TRUE(tree.as<PBool>(524).value());
        EXPECT_TRUE(tree.top().webServer().webserverEnable) << "the setting the next start reads";
        // The reason reaches the client (its error list) and the log.
        const std::string reason = errorListText();
        EXPECT_NE(reason.find("127.0.0.2 asked to switch the web interface off"), std::string::npos) << reason;
        EXPECT_NE(reason.find("terminal menu or the settings file"), std::string::npos) << reason;
        // The change log stays empty for a refused request. Calling front() here is fine because
        // GoogleTest evaluates the streamed message only when the check fails, and then there is a
        // line.
        EXPECT_TRUE(logged.empty()) << logged.front();
    }
    // Switching it on stays allowed, and other switches are not touched by
    // the rule.
    tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS).dismiss(-1);
    // One request carries both parameters, so this also shows that a set of 524 does not keep the
    // other one from being applied.
    run("json", "/json-1/{\"524\":{\"new_value\":\"1\"},\"4646\":{\"new_value\":\"0\"}}");
    EXPECT_EQ(errorListText(), "");
    EXPECT_FALSE(tree.as<PBool>(4646).value());
}

TEST_F(AccessSettings, WebPortTheServerCannotListenOnIsRefusedWithItsReason)
{
    // In the update form the parameter id comes first, and a typed text follows the sixth field as
    // character codes: 56,48,56,56 spells 8088.
    const struct {
        const char* protocol;
        const char* target;
    } sets[] = {
        {"json", "/json-1/{\"525\":{\"new_value\":\"8088\"}}"},
        {"update", "/update-1/525,0,0,0,0,0,56,48,56,56/"}, // typed "8088"
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.protocol);
        tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS).dismiss(-1);
        const std::string reply = run(set.protocol, set.target);
        if (std::string_view(set.protocol) == "json") {
            EXPECT_NE(reply.find("\"ERROR_VALUE_REFUSED\": \"525\""), std::string::npos) << reply;
        }
        // The fixture started at 8080, so finding 8080 again means the refused port was stored in
        // neither place.
        EXPECT_EQ(tree.as<PDec>(525).value(), 8080);
        EXPECT_EQ(tree.top().webServer().webserverPort, 8080) << "the setting the next start reads";
        const std::string reason = errorListText();
        // The reason joins the client's address, the port asked for and the text the port trial
        // returned.
        EXPECT_NE(reason.find("127.0.0.2 asked for web port 8088, which the web interface cannot listen on "
                              "(Address already in use)"),
                  std::string::npos)
            << reason;
        EXPECT_TRUE(logged.empty()) << logged.front();
    }
    // A port the server can listen on is taken.
    run("json", "/json-1/{\"525\":{\"new_value\":\"8089\"}}");
    EXPECT_EQ(tree.top().webServer().webserverPort, 8089);
}

TEST_F(AccessSettings, SwitchesTakeZeroOrOneOnlyThroughEitherProtocol)
{
    // 70000 is beyond 16 bits and 2147483648 is one more than a signed 32-bit integer holds, so a
    // value cut short before the range check would show here; -1 and 2 lie just outside the range.
    const struct {
        const char* protocol;
        const char* value;
    } refused[] = {
        {"json", "70000"}, {"json", "-1"}, {"json", "2147483648"}, {"json", "2"},
        {"update", "70000"}, {"update", "-1"}, {"update", "2147483648"}, {"update", "2"},
    };
    for (const int id : {4646, 524}) {
        // Starting 4646 from off reveals a refused value taken as on, and starting 524 from on
        // reveals one taken as off.
        const bool before = id == 524; // the web switch is on; another switch is tried from off
        tree.as<PBool>(id).setValue(before);
        for (const auto& r : refused) {
            SCOPED_TRACE(std::to_string(id) + " by " + r.protocol + ": " + r.value);
            tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS).dismiss(-1);
            const std::string field = std::to_string(id);
            // The update protocol carries a switch's value in the sixth field, as in
            // /update-1/4646,0,0,0,0,2/.
            const std::string reply =
                std::string_view(r.protocol) == "json"
                    ? run("json", "/json-1/{\"" + field + "\":{\"new_value\":\"" + r.value + "\"}}")
                    : run("update", "/update-1/" + field + ",0,0,0,0," + r.value + "/");
            EXPECT_EQ(tree.as<PBool>(id).value(), before);
            if (std::string_view(r.protocol) == "json") {
                // The refusal has to come first in the reply, ahead of the parameter's own object.
                EXPECT_TRUE(reply.starts_with("{ \"ERROR_VALUE_OUT_OF_RANGE\": \"" + field + "\", \"" + field +
                                              "\": { "))
                    << reply;
                EXPECT_NE(errorListText().find("outside the range of parameter " + field + " (0 to 1)"),
                          std::string::npos)
                    << errorListText();
            }
        }
    }
    EXPECT_TRUE(tree.top().webServer().webserverEnable);
    // The counterpart to the refusals: from off, a plain 1 is accepted by either protocol.
    for (const char* protocol : {"json", "update"}) {
        SCOPED_TRACE(protocol);
        tree.as<PBool>(4646).setValue(false);
        run(protocol, std::string_view(protocol) == "json" ? "/json-1/{\"4646\":{\"new_value\":\"1\"}}"
                                                           : "/update-1/4646,0,0,0,0,1/");
        EXPECT_TRUE(tree.as<PBool>(4646).value());
    }
}

// The trial the program makes before the web port is set: the way the
// server listens, on the port another program already listens on.
TEST(WebPortTrial, NamesAPortInUseAndLeavesAFreeOneFree)
{
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    // The port stays 0 in the zeroed address, so the system picks a free one at bind and
    // getsockname reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
    EXPECT_EQ(web::listenProblem(port), "Address already in use");
    ::close(other);
    // Once it is free the trial passes, and twice: the trial holds nothing.
    EXPECT_EQ(web::listenProblem(port), "");
    EXPECT_EQ(web::listenProblem(port), "");
}

// The cases share one fixture and build on each other, so their order counts: the third sets port
// 8081 again after the second chose it, and the key typed in the fifth is activated in the sixth.
TEST_F(AccessSettings, EveryChangeIsLoggedWithTheClientAndTheKeyNever)
{
    const struct {
        const char* name;
        const char* protocol;
        const char* target;
        const char* line; // null: nothing is logged
    } cases[] = {
        {"white list by JSON", "json", "/json-1/{\"4121\":{\"new_value\":\"127.0.0.0/8 10.0.0.0/8\"}}",
         "Web: 127.0.0.2 changed the white list from \"127.0.0.0/8\" to \"127.0.0.0/8 10.0.0.0/8\""},
        {"web port by update", "update", "/update-1/525,0,0,0,0,0,56,48,56,49/",
         "Web: 127.0.0.2 changed the web port from \"8080\" to \"8081\""},
        {"web port set to what it is", "json", "/json-1/{\"525\":{\"new_value\":\"8081\"}}", nullptr},
        {"stream protection", "json", "/json-1/{\"5349\":{\"new_value\":\"1\"}}",
         "Web: 127.0.0.2 changed stream protection from \"0\" to \"1\""},
        {"the typed key alone changes no access", "json",
         "/json-1/{\"11286\":{\"new_value\":\"00112233445566778899aabbccddeeff\"}}", nullptr},
        {"the key activated", "json", "/json-1/{\"11287\":{\"new_value\":\"1\"}}",
         "Web: 127.0.0.2 changed the stream key"},
        {"no access setting", "json", "/json-1/{\"4647\":{\"new_value\":\"9001\"}}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so the count of one below means this request alone wrote exactly
        // one line.
        logged.clear();
        run(c.protocol, c.target);
        if (c.line == nullptr) {
            EXPECT_TRUE(logged.empty()) << logged.front();
            continue;
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], c.line);
    }
    // The log line names no key, so the parameter itself is read to prove that the activation took
    // effect.
    EXPECT_STREQ(tree.as<PString>(5350).value(), kKey) << "the key did change";
}

} // namespace
