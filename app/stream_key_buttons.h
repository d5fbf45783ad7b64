#pragma once
// The two stream-security buttons of the decoder page: "Activate hash|"
// makes the typed 32-character key the stream key, "Password to hash|"
// derives the key from the typed password. On success the key becomes the
// next stream key and the saved key setting, the typed field is cleared and
// the settings are applied; on failure the typed text stays and the status
// messages say why. Neither the key nor the password is ever logged.
#include "catalogue/parameter_ids.h"
#include "params/model_services.h"

class CommonBase;
class ParameterModel;
class QuillmuxInstanceConfig;

namespace app {

class StreamKeyButtons final : public StreamKeyActions {
public:
    static constexpr int32_t kPasswordParameterId = catalogue::NOSAVEPARAM_QMUX_Password;
    static constexpr int32_t kTypedKeyParameterId = catalogue::NOSAVEPARAM_QMUX_Hash;
    static constexpr int32_t kKeyParameterId = catalogue::PARAM_QMUX_Key;

    StreamKeyButtons(ParameterModel& model, CommonBase& top, QuillmuxInstanceConfig& config);

    void setStreamPasswordAction(int session) override;
    void setStreamKeyAction(int session) override;

private:
    ParameterModel& model_;
    CommonBase& top_;
    QuillmuxInstanceConfig& config_;
};

} // namespace app
