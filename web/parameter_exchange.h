#pragma once
// What the web server says about the parameters: the binary "/update"
// protocol, the "/json" protocol and the generated "/objects.js", with the
// shared session step (feedback values, model refresh) and the work after a
// request that changed something.
//
// Wiring (the application shell):
//     web::ProgramExchangeModel model(parameterModel, top, owner);
//     web::ParameterExchange exchange(model, {.help = &helpTexts});
//     exchange.install(serverConfig.routes);   // before the server starts
// The exchange must outlive the server. Every handler runs on a worker
// under the server's request mutex and takes the model mutex itself.
//
// Security: secret texts are never sent and every set keeps to the
// parameter's limits; what a client may change, and the log of the access
// settings it changed, are the access rules' (web/access/access_rules.h),
// which this exchange asks and reports.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/access/access_change_log.h"
#include "web/http_server.h"
#include "web/update_records.h"

class BufferLevelHistory;
class CommonBase;
class HelpTextTable;
class ModelMutex;
class ModelOwner;
class Param;
class ParameterModel;

namespace web {

// The parameter model as the exchange uses it; a spy in tests.
class ExchangeModel {
public:
    virtual ~ExchangeModel() = default;
    virtual ModelMutex& mutex() = 0;
    virtual Param* parameterById(int id) = 0;
    virtual std::span<Param* const> parameters() = 0;
    // Brings the parameters up to date for one request of a session.
    virtual void refreshForSession(int guiIndex) = 0;
    virtual void updateAllEnabledStates() = 0;
    // Pulls the settled settings back into the parameters.
    virtual void readBack() = 0;
    // Copies the parameters into the settings and applies them to the
    // running decoder.
    virtual void applyAllParameters() = 0;
    // The stream status and the playing-now word of the running decoder.
    virtual int32_t streamStatus() = 0;
    virtual int32_t audioPlayingNow() = 0;
    // The receiver's buffer-level history; null without a decoder host.
    virtual BufferLevelHistory* receiverHistory() = 0;
};

// The program's model: the parameter model, the top parameters and the
// application object.
class ProgramExchangeModel final : public ExchangeModel {
public:
    ProgramExchangeModel(ParameterModel& model, CommonBase& top, ModelOwner& owner)
        : model_(model), top_(top), owner_(owner)
    {
    }
    ModelMutex& mutex() override;
    Param* parameterById(int id) override;
    std::span<Param* const> parameters() override;
    void refreshForSession(int guiIndex) override;
    void updateAllEnabledStates() override;
    void readBack() override;
    void applyAllParameters() override;
    int32_t streamStatus() override;
    int32_t audioPlayingNow() override;
    BufferLevelHistory* receiverHistory() override;

private:
    ParameterModel& model_;
    CommonBase& top_;
    ModelOwner& owner_;
};

// Waits (at most `limit`) for new samples for the session before its
// request takes the server's lock; supplied by the sample histories.
using SampleWait = std::function<void(int32_t guiIndex, std::chrono::milliseconds limit)>;

struct ExchangeParts {
    ScopeProducer* scopes = nullptr; // null: no scope pictures yet
    const HelpTextTable* help = nullptr; // null: no help texts
    SampleWait sampleWait; // empty: no pacing
    // Writes a line about a change of an access setting made through the
    // web (it names the client, never a key's value); empty: not written.
    std::function<void(std::string_view line)> logAccessChange;
    // Why the server could not listen on a port now (the empty text: it
    // could), asked before the web port is set through the web; the program
    // gives web::listenProblem. Empty: not asked.
    std::function<std::string(uint16_t port)> listenProblem;
};

class ParameterExchange {
public:
    static constexpr int32_t kFeedbackStreamStatusId = 11714;
    static constexpr int32_t kFeedbackPlayingNowId = 11715;
    static constexpr std::chrono::milliseconds kSampleWait{150};

    explicit ParameterExchange(ExchangeModel& model, ExchangeParts parts = {});

    // Puts the "/update", "/json" and "/objects.js" handlers (and the sample
    // wait) into the server's routes.
    void install(RouteHandlers& routes);

    void serveUpdate(RouteCall& call);
    void serveJson(RouteCall& call);
    void serveObjectsJs(RouteCall& call);

    // The protocols without a server, for tests and benchmarks: the reply of
    // one request text (target after the session step) written to `reply`.
    // `peer` is the requester's address (host order).
    SetOutcome runUpdate(std::string_view target, int guiIndex, int32_t sessionId, ReplyWriter& reply,
                         bool frameMode, bool webSocket, uint32_t peer = 0x7F000001u);
    SetOutcome runJson(std::string_view target, int guiIndex, ReplyWriter& reply, bool frameMode,
                       uint32_t peer = 0x7F000001u);
    // The session step before a protocol: feedback values, model refresh.
    void prepareSession(int guiIndex);
    // The feedback values alone: what a request of a session that no longer
    // exists still does before its 409 reply.
    void refreshFeedback();
    // After the reply: with a real change the enabled states, the read-back,
    // the apply to the running decoder, the enabled states again and the
    // settings marked changed (autosave); otherwise the enabled states once.
    void afterRequest(const SetOutcome& outcome, const std::function<void()>& markSettingsChanged);
    // Writes the whole "/objects.js" reply for a resolved session.
    void writeObjectsJs(ReplyWriter& reply, int32_t sessionId, int guiIndex);

private:
    // The access settings' values before a set, and the log of those it
    // changed (access::AccessChangeLog).
    using AccessValues = access::AccessChangeLog::Values;
    AccessValues accessValues() const { return accessChanges_.valuesNow(); }
    void logAccessChanges(AccessValues& before, uint32_t peer) const { accessChanges_.logChangesSince(before, peer); }

    // The set rules (access/set_rules.h) for a set of `param` by the client
    // `peer`; a refusal is reported and gives false.
    bool textAllowed(Param& param, std::string_view text, uint32_t peer);
    bool switchAllowed(Param& param, bool on, uint32_t peer);
    bool numberAllowed(Param& param, long long number, uint32_t peer);
    bool admittedUnlessRefused(Param& param, const std::optional<std::string>& refusal);
    void reportRefusedSet(Param& param, std::string_view line);
    RecordContext makeContext(uint32_t peer);

    ExchangeModel& model_;
    ExchangeParts parts_;
    access::AccessChangeLog accessChanges_;
    NoScopeProducer noScopes_;
    ScopeColumns columns_{};
    ButtonPresses presses_;
    // The port the server that carries the request listens on (0: none, as
    // in a run without a server): a web port set back to it needs no trial.
    uint16_t servingPort_ = 0;
};

// Whether an update group text carries a set (a group of six or more numbers).
bool updateCarriesSet(std::string_view groupText);
// Whether a "/json" target carries a new value (after percent decoding).
bool jsonCarriesSet(std::string_view target);
// Percent decoding of a "/json" text: "%hh" (a non-hexadecimal digit
// counts 0), "+" as a blank; a decoded NUL ends the text.
std::string percentDecode(std::string_view text);

// Sends one piece of an update reply: raw bytes, or a binary WebSocket
// frame (the first of a message with the 16-bit status in front). `data`
// must have 12 writable bytes before it.
void sendReplyPiece(ReplyWriter& reply, bool webSocket, uint8_t* data, std::size_t length, bool final,
                    uint16_t status);

} // namespace web
