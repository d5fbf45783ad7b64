/*
 * Moves the dialog's two texts into and out of the parameter model, then has the web server
 * rebuilt and the settings saved. The model mutex is held only for the parameter work, not for the
 * rebuild or the save.
 */
#include "app/web_interface_dialog.h"

#include <mutex>

#include "app/web_server_slot.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"

namespace app {

namespace {

// What a dialog edit field holds at most (16,382 characters).
constexpr std::size_t kEditCapacity = 16382;

std::string valueTextOf(ParameterModel& model, int id)
{
    Param* param = model.parameterById(id);
    const char* text = param ? param->valueText(0) : nullptr;
    return text ? text : "";
}

} // namespace

WebInterfaceDialog::WebInterfaceDialog(ParameterModel& model, CommonBase& top, WebServerSlot& web, SaveSettings save)
    : model_(model), top_(top), web_(web), save_(std::move(save))
{
}

DialogTexts WebInterfaceDialog::show()
{
    // One lock for both reads, so the port and the white list belong together.
    std::lock_guard lock(model_.modelMutex());
    return DialogTexts{valueTextOf(model_, kPortParameterId), valueTextOf(model_, kWhitelistParameterId)};
}

void WebInterfaceDialog::ok(const std::string& portText, const std::string& whitelistText)
{
    int port = 0;
    std::string whitelist;
    {
        std::lock_guard lock(model_.modelMutex());
        if (Param* param = model_.parameterById(kPortParameterId))
            param->setValueText(0, portText.substr(0, kEditCapacity).c_str());
        if (Param* param = model_.parameterById(kWhitelistParameterId))
            param->setValueText(0, whitelistText.substr(0, kEditCapacity).c_str());
        // Must come before the two reads below, which take the values from the applied settings
        // and not from the typed text.
        model_.applyAllParameters(top_);
        port = top_.webServer().webserverPort;
        whitelist = top_.webServer().webServerWhitelist;
    }
    // Works on the copies made under the lock, as replace() may have to stop a running server.
    web_.replace(port, whitelist);
    // The save callback may be empty.
    if (save_)
        save_();
}

} // namespace app
