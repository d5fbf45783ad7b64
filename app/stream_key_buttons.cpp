/*
 * Turns the text typed in one session into the stream key, either directly or by deriving it from
 * a password. Each action holds the model mutex from reading the field to applying the settings,
 * so other holders of that mutex never see a half-made change. Local copies of the secrets are
 * overwritten before they go out of scope.
 */
#include "app/stream_key_buttons.h"

#include <mutex>
#include <string>

#include <sodium.h>

#include "net/stream_key.h"
#include "net/stream_key_actions.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"

namespace app {

namespace {

// A missing parameter and a null text both come back as an empty string.
std::string typedText(ParameterModel& model, int id, int session)
{
    Param* param = model.parameterById(id);
    const char* text = param ? param->valueText(session) : nullptr;
    return text ? text : "";
}

void setText(ParameterModel& model, int id, int session, const std::string& text)
{
    if (Param* param = model.parameterById(id))
        param->setValueText(session, text.c_str());
}

// A plain clear of memory about to be freed may be optimised away; sodium_memzero is not.
void wipe(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

} // namespace

StreamKeyButtons::StreamKeyButtons(ParameterModel& model, CommonBase& top, QuillmuxInstanceConfig& config)
    : model_(model), top_(top), config_(config)
{
}

void StreamKeyButtons::setStreamKeyAction(int session)
{
    std::lock_guard lock(model_.modelMutex());
    std::string typed = typedText(model_, kTypedKeyParameterId, session);
    // Two characters stand for one key byte; longer input is cut to that length, not refused.
    std::string keyText = typed.substr(0, 2 * Networking::kStreamKeySize);
    wipe(typed);
    if (Networking::setStreamKey(keyText, config_)) {
        setText(model_, kKeyParameterId, session, keyText);
        setText(model_, kTypedKeyParameterId, session, "");
        model_.applyAllParameters(top_);
    }
    wipe(keyText);
}

void StreamKeyButtons::setStreamPasswordAction(int session)
{
    std::lock_guard lock(model_.modelMutex());
    std::string password = typedText(model_, kPasswordParameterId, session);
    std::string keyText;
    const bool derived = Networking::deriveStreamKey(password, config_, keyText);
    // Wiped straight after its last use, whether or not a key was derived.
    wipe(password);
    if (derived) {
        setText(model_, kKeyParameterId, session, keyText);
        setText(model_, kPasswordParameterId, session, "");
    }
    model_.applyAllParameters(top_);
    wipe(keyText);
}

} // namespace app
