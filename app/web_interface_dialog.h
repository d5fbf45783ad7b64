#pragma once
// The "Web interface" dialog without a window: show() gives the port and
// white-list texts now in force; ok() takes the two texts the operator
// entered and runs the dialog's OK: both parameters set from the texts (each
// by its own rules), all settings applied, the web server rebuilt on the
// port and white list then in force, and the settings file written. OK does
// this every time, changed or not. Cancel changes nothing.
#include <functional>
#include <string>

#include "catalogue/parameter_ids.h"

class CommonBase;
class ParameterModel;

namespace app {

class WebServerSlot;

struct DialogTexts {
    std::string port;
    std::string whitelist;
};

class WebInterfaceDialog {
public:
    static constexpr int32_t kPortParameterId = catalogue::PARAM_WebserverPort;
    static constexpr int32_t kWhitelistParameterId = catalogue::PARAM_WebServer_Whitelist;

    using SaveSettings = std::function<void()>;

    WebInterfaceDialog(ParameterModel& model, CommonBase& top, WebServerSlot& web, SaveSettings save);

    DialogTexts show();
    void ok(const std::string& portText, const std::string& whitelistText);

private:
    ParameterModel& model_;
    CommonBase& top_;
    WebServerSlot& web_;
    SaveSettings save_;
};

} // namespace app
