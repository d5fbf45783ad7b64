/*
 * Connects the web routes to the parameter model. An update or JSON request takes the model lock,
 * refreshes the session's view, runs the protocol and then settles the model according to whether
 * a value changed. The protocol code gets its permissions and helpers through a RecordContext,
 * whose callbacks lead back to the access rules here. Refused values are reported to the
 * parameter's owner and to the error list. The object script takes the same lock but changes no
 * parameter.
 */
#include "web/parameter_exchange.h"

#include <mutex>
#include <string>

#include "params/model_services.h"
#include "params/param_error_list.h"
#include "params/param_int.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"
#include "status/instance_config.h"
#include "web/access/set_rules.h"
#include "web/fixed_pages.h"
#include "web/request_intake.h"
#include "web/web_text.h"

namespace web {

// ------------------------------------------------------- the program's model

ModelMutex& ProgramExchangeModel::mutex() { return model_.modelMutex(); }
Param* ProgramExchangeModel::parameterById(int id) { return model_.parameterById(id); }
std::span<Param* const> ProgramExchangeModel::parameters() { return model_.parameters(); }
void ProgramExchangeModel::refreshForSession(int guiIndex) { owner_.refreshParameters(top_, guiIndex); }
void ProgramExchangeModel::updateAllEnabledStates() { model_.updateAllEnabledStates(top_); }
void ProgramExchangeModel::readBack() { model_.refreshFromSettings(top_); }
void ProgramExchangeModel::applyAllParameters() { model_.applyAllParameters(top_); }

int32_t ProgramExchangeModel::streamStatus()
{
    // Without a running decoder the status reads 0. Relaxed order is enough, because the value is
    // only displayed and no other data depends on it.
    DecoderHostServices* host = top_.decoderHost();
    return host != nullptr ? host->instanceConfig().receptionState.load(std::memory_order_relaxed) : 0;
}

int32_t ProgramExchangeModel::audioPlayingNow()
{
    DecoderHostServices* host = top_.decoderHost();
    return host != nullptr ? host->instanceConfig().outputState.load(std::memory_order_relaxed) : 0;
}

BufferLevelHistory* ProgramExchangeModel::receiverHistory()
{
    DecoderHostServices* host = top_.decoderHost();
    // The history stays owned by the decoder's configuration; null means that no decoder runs.
    return host != nullptr ? &host->instanceConfig().bufferLevels : nullptr;
}

// ------------------------------------------------------------ the exchange

bool updateCarriesSet(std::string_view groupText)
{
    // Commas count per group, and a slash starts a new one: "1,2,3,4,5,6" has five and counts as a
    // set, while "1,2,3/4,5,6" reaches only two in each group and does not.
    int commas = 0;
    for (const char c : groupText) {
        if (c == ',' && ++commas >= 5)
            return true;
        if (c == '/')
            commas = 0;
    }
    return false;
}

ParameterExchange::ParameterExchange(ExchangeModel& model, ExchangeParts parts)
    : model_(model), parts_(std::move(parts)),
      accessChanges_([this](int id) { return model_.parameterById(id); }, parts_.logAccessChange)
{
    columns_.clear();
}

// The handlers capture this object, so it must outlive the routes and stay at its address. The
// wait hook is installed only when one was supplied.
void ParameterExchange::install(RouteHandlers& routes)
{
    routes.update = [this](RouteCall& call) { serveUpdate(call); };
    routes.json = [this](RouteCall& call) { serveJson(call); };
    routes.objectsJs = [this](RouteCall& call) { serveObjectsJs(call); };
    routes.sessionRefused = [this] { refreshFeedback(); };
    if (parts_.sampleWait) {
        routes.beforeExchange = [this](int32_t guiIndex) { parts_.sampleWait(guiIndex, kSampleWait); };
    }
}

void ParameterExchange::prepareSession(int guiIndex)
{
    refreshFeedback();
    model_.refreshForSession(guiIndex);
}

// A display that is absent from the model, or is not an integer parameter, is skipped by the
// casts.
void ParameterExchange::refreshFeedback()
{
    // The feedback displays show what the running decoder reports now.
    if (auto* status = dynamic_cast<PInt*>(model_.parameterById(kFeedbackStreamStatusId)))
        status->setValue(model_.streamStatus());
    if (auto* playing = dynamic_cast<PInt*>(model_.parameterById(kFeedbackPlayingNowId)))
        playing->setValue(model_.audioPlayingNow());
}

void ParameterExchange::afterRequest(const SetOutcome& outcome, const std::function<void()>& markSettingsChanged)
{
    // Without a change the costly steps are left out, but enabled states are still brought up to
    // date.
    if (!outcome.changed) {
        model_.updateAllEnabledStates();
        return;
    }
    // The states are computed before the settings are read back and applied, and again afterwards,
    // since both steps can alter values that the states depend on.
    model_.updateAllEnabledStates();
    model_.readBack();
    model_.applyAllParameters();
    model_.updateAllEnabledStates();
    if (markSettingsChanged)
        markSettingsChanged();
}

bool ParameterExchange::textAllowed(Param& param, std::string_view text, uint32_t peer)
{
    return admittedUnlessRefused(param, access::textRefusal(param.id(), text, peer));
}

bool ParameterExchange::switchAllowed(Param& param, bool on, uint32_t peer)
{
    return admittedUnlessRefused(param, access::switchRefusal(param.id(), on, peer));
}

bool ParameterExchange::numberAllowed(Param& param, long long number, uint32_t peer)
{
    return admittedUnlessRefused(param, access::numberRefusal(param.id(), number, peer, servingPort_,
                                                              parts_.listenProblem));
}

// An empty optional means admitted; otherwise it holds the line to report. All three checks end
// here, so no refusal goes unreported.
bool ParameterExchange::admittedUnlessRefused(Param& param, const std::optional<std::string>& refusal)
{
    if (refusal)
        reportRefusedSet(param, *refusal);
    return !refusal;
}

void ParameterExchange::reportRefusedSet(Param& param, std::string_view line)
{
    if (param.owner() != nullptr)
        param.owner()->reportRejected(line);
    // The error list is part of every page: the client that sent the value
    // sees why it did not take.
    if (auto* errors = dynamic_cast<PKarvexKoekError*>(model_.parameterById(ID_KARVEX_KOEK_ERRORS)))
        errors->add(std::string(line).c_str(), 0);
}

RecordContext ParameterExchange::makeContext(uint32_t peer)
{
    RecordContext context;
    // The fallback keeps this pointer from being null when no scopes were supplied.
    context.scopes = parts_.scopes != nullptr ? parts_.scopes : &noScopes_;
    context.columns = &columns_;
    context.receiverHistory = model_.receiverHistory();
    context.receiverHistoryForFlag = model_.receiverHistory();
    context.presses = &presses_;
    // The peer is copied into the callbacks, but they and the pointers above refer to this object,
    // so a context must not outlive it.
    context.textAllowed = [this, peer](Param& param, std::string_view text) { return textAllowed(param, text, peer); };
    context.switchAllowed = [this, peer](Param& param, bool on) { return switchAllowed(param, on, peer); };
    context.numberAllowed = [this, peer](Param& param, long long number) {
        return numberAllowed(param, number, peer);
    };
    context.refused = [this](Param& param, std::string_view line) { reportRefusedSet(param, line); };
    return context;
}

void ParameterExchange::serveUpdate(RouteCall& call)
{
    // Tested before the lock is taken, as it needs only the request itself: a GET that would set a
    // value gets a 403 and leaves the model untouched.
    if (access::cameByGet(call.requestHead) && updateCarriesSet(call.target)) {
        call.reply.sendErrorPage(403, "FORBIDDEN", access::kSetByGetText);
        return;
    }
    std::unique_lock lock(model_.mutex());
    // Declared after the lock it refers to, so it is destroyed first, while the lock still exists.
    LockReleasedWhileSending released(call.reply, lock);
    // Must be stored before the protocol runs, because numberAllowed hands it to the rule for
    // numbers.
    servingPort_ = call.server.boundPort();
    prepareSession(call.guiIndex);
    const SetOutcome outcome = runUpdate(call.target, call.guiIndex, call.sessionId, call.reply,
                                         call.handshakeDone || call.fixedFrames, call.handshakeDone, call.peer);
    afterRequest(outcome, [&] { call.server.markSettingsChanged(); });
}

void ParameterExchange::serveJson(RouteCall& call)
{
    std::unique_lock lock(model_.mutex());
    LockReleasedWhileSending released(call.reply, lock);
    if (access::cameByGet(call.requestHead) && jsonCarriesSet(call.target)) {
        call.reply.sendErrorPage(403, "FORBIDDEN", access::kSetByGetText);
        return;
    }
    servingPort_ = call.server.boundPort();
    prepareSession(call.guiIndex);
    const SetOutcome outcome =
        runJson(call.target, call.guiIndex, call.reply, call.handshakeDone || call.fixedFrames, call.peer);
    afterRequest(outcome, [&] { call.server.markSettingsChanged(); });
}

void ParameterExchange::serveObjectsJs(RouteCall& call)
{
    int32_t sessionId = call.sessionId;
    int guiIndex;
    // ID 0 asks for a new session. The allocation can fail, so its result is tested before it is
    // used for a lookup.
    if (sessionId == 0)
        sessionId = call.server.sessions().allocate(call.peer);
    if (sessionId == WebSessions::kNoFreeSlot) {
        sendNoFreeSessionPage(call.reply); // never another open page's session
        return;
    }
    // The remote control has a fixed GUI index and is not looked up in the session table.
    if (sessionId == WebSessions::kRemoteControlId)
        guiIndex = WebSessions::kRemoteControlGuiIndex;
    else
        guiIndex = call.server.sessions().lookup(sessionId);
    // A negative index means the session is unknown or over; the reply goes out before the model
    // is locked.
    if (guiIndex < 0) {
        call.reply.sendText("HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\n\r\n"
                            "Session is no longer active");
        return;
    }
    std::unique_lock lock(model_.mutex());
    LockReleasedWhileSending released(call.reply, lock);
    writeObjectsJs(call.reply, sessionId, guiIndex);
}

} // namespace web
