#include "web/parameter_exchange.h"

#include <mutex>
#include <string>

#include <sodium.h>

#include "params/model_services.h"
#include "params/param_error_list.h"
#include "params/param_int.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"
#include "status/instance_config.h"
#include "web/client_whitelist.h"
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
    return host != nullptr ? &host->instanceConfig().bufferLevels : nullptr;
}

// ------------------------------------------------------------ the exchange

bool cameByGet(std::string_view requestHead)
{
    return !requestHead.empty() && parseRequestLine(requestHead).method == Method::Get;
}

bool updateCarriesSet(std::string_view groupText)
{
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
    : model_(model), parts_(std::move(parts))
{
    columns_.clear();
}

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
    if (!outcome.changed) {
        model_.updateAllEnabledStates();
        return;
    }
    model_.updateAllEnabledStates();
    model_.readBack();
    model_.applyAllParameters();
    model_.updateAllEnabledStates();
    if (markSettingsChanged)
        markSettingsChanged();
}

bool ParameterExchange::textAllowed(Param& param, std::string_view text, uint32_t peer)
{
    auto refuse = [&](const std::string& why) {
        reportRefusedSet(param, why);
        return false;
    };
    if (hasControlCharacter(text))
        return refuse("Web: a text with control characters for parameter " + std::to_string(param.id()) +
                      " was refused");
    if (param.id() == parts_.whitelistParameterId) {
        if (text.size() > ClientWhitelist::kMaxTextLength)
            return refuse("Web: the white list has " + std::to_string(text.size()) + " characters, more than the " +
                          std::to_string(ClientWhitelist::kMaxTextLength) +
                          " it can hold; the white list was not changed");
        ClientWhitelist candidate;
        candidate.parse(text);
        if (!candidate.admits(peer)) {
            return refuse("Web: the white list \"" + std::string(text.substr(0, 200)) + "\" would shut out " +
                          formatIpv4(peer) + ", the client that sent it; the white list was not changed");
        }
    }
    return true;
}

bool ParameterExchange::switchAllowed(Param& param, bool on, uint32_t peer)
{
    if (on || param.id() != parts_.webEnableParameterId)
        return true;
    reportRefusedSet(param, "Web: " + formatIpv4(peer) +
                                " asked to switch the web interface off, which would shut out every web client; only "
                                "the terminal menu or the settings file can switch it off; it stays on");
    return false;
}

bool ParameterExchange::numberAllowed(Param& param, long long number, uint32_t peer)
{
    if (param.id() != parts_.webPortParameterId || !parts_.listenProblem || number < 1 || number > 65535 ||
        number == servingPort_)
        return true;
    const std::string problem = parts_.listenProblem(static_cast<uint16_t>(number));
    if (problem.empty())
        return true;
    reportRefusedSet(param, "Web: " + formatIpv4(peer) + " asked for web port " + std::to_string(number) +
                                ", which the web interface cannot listen on (" + problem +
                                "): it would be unreachable from the next start; the web port was not changed");
    return false;
}

namespace {

struct AccessSetting {
    int id;
    const char* name;
    bool secret; // its value is never logged
};

std::array<AccessSetting, 5> accessSettings(const ExchangeParts& parts)
{
    return {{
        {parts.whitelistParameterId, "the white list", false},
        {parts.webEnableParameterId, "the web interface switch", false},
        {525, "the web port", false},
        {5350, "the stream key", true},
        {5349, "stream protection", false},
    }};
}

} // namespace

ParameterExchange::AccessValues ParameterExchange::accessValues()
{
    static_assert(std::tuple_size_v<decltype(accessSettings(parts_))> == kAccessSettingCount);
    AccessValues values;
    const auto settings = accessSettings(parts_);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        Param* param = model_.parameterById(settings[i].id);
        const char* text = param != nullptr ? param->valueText(0) : nullptr;
        values[i] = text != nullptr ? text : "";
    }
    return values;
}

void ParameterExchange::logAccessChanges(AccessValues& before, uint32_t peer)
{
    const auto settings = accessSettings(parts_);
    AccessValues after = accessValues();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (before[i] == after[i] || !parts_.logAccessChange)
            continue;
        std::string line = "Web: " + formatIpv4(peer) + " changed " + settings[i].name;
        if (!settings[i].secret)
            line += " from \"" + before[i].substr(0, 200) + "\" to \"" + after[i].substr(0, 200) + "\"";
        parts_.logAccessChange(line);
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        sodium_memzero(before[i].data(), before[i].size());
        sodium_memzero(after[i].data(), after[i].size());
    }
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
    context.scopes = parts_.scopes != nullptr ? parts_.scopes : &noScopes_;
    context.columns = &columns_;
    context.receiverHistory = model_.receiverHistory();
    context.receiverHistoryForFlag = model_.receiverHistory();
    context.presses = &presses_;
    context.textAllowed = [this, peer](Param& param, std::string_view text) { return textAllowed(param, text, peer); };
    context.switchAllowed = [this, peer](Param& param, bool on) { return switchAllowed(param, on, peer); };
    context.numberAllowed = [this, peer](Param& param, long long number) {
        return numberAllowed(param, number, peer);
    };
    context.refused = [this](Param& param, std::string_view line) { reportRefusedSet(param, line); };
    return context;
}

namespace {

constexpr std::string_view kSetByGetBody =
    "Changes are accepted by POST or over the WebSocket only, never by GET.";

} // namespace

void ParameterExchange::serveUpdate(RouteCall& call)
{
    if (cameByGet(call.requestHead) && updateCarriesSet(call.target)) {
        call.reply.sendErrorPage(403, "FORBIDDEN", kSetByGetBody);
        return;
    }
    std::unique_lock lock(model_.mutex());
    LockReleasedWhileSending released(call.reply, lock);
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
    if (cameByGet(call.requestHead) && jsonCarriesSet(call.target)) {
        call.reply.sendErrorPage(403, "FORBIDDEN", kSetByGetBody);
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
    if (sessionId == 0)
        sessionId = call.server.sessions().allocate(call.peer);
    if (sessionId == WebSessions::kNoFreeSlot) {
        sendNoFreeSessionPage(call.reply); // never another open page's session
        return;
    }
    if (sessionId == WebSessions::kRemoteControlId)
        guiIndex = WebSessions::kRemoteControlGuiIndex;
    else
        guiIndex = call.server.sessions().lookup(sessionId);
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
