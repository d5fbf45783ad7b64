#pragma once
// The decoder host: sets up logging, owns the controller (and through it
// the decoding side), the two sample histories of the web interface with
// the hooks that feed them from the sound-card path, and is the one place
// where the decoder settings reach the running objects.
//
// applyNetworkSettings() compares every watched setting with the value it
// applied last and pushes only the changes: into the instance configuration,
// to the sound-card chain, to the receiver's UDP source and to the
// controller's on/off request. Applications from different threads (main
// worker, dialog, web workers, key actions) are serialised by one lock held
// for the whole application.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/decoding_side.h"
#include "params/decoder_settings.h"
#include "params/model_services.h"
#include "web/sample_hook.h"

class QuillmuxInstanceConfig;

// The values last pushed, compared by applyNetworkSettings. Initial values
// make the first application push exactly what differs from the running
// defaults of the instance configuration, and open the source and request
// decoding.
struct AppliedSettings {
    bool demOn = false;
    int32_t demDeeemphasisTime = -1;
    int32_t demDevice = -2;
    float demVolume = 1.0f;
    float qmuxDecoderBackupReset = 0.0f;
    bool qmuxFileNotifyReceivingNoStreamEnabled = false;
    bool qmuxFileNotifyReceivingStreamOkEnabled = false;
    bool qmuxGpsStampingEnabled = false;
    char qmuxGpsNmeaDeviceName[257] = "";
    int32_t qmuxGpsNmeaDeviceSelection = -1;
    int32_t qmuxGpsNmeaDeviceBaudrate = 9600; // kept through a reset
    bool qmuxGpsMeasureReferenceDelay = false;
    int32_t dsoDevice = -2;
    float qmuxDecoderDelay = -1.0f;
    float qmuxDecoderGpsPreciseDelay = -1.0f;
    bool fmoutputtiltOn = false;
    float fmoutputtiltRc = 5.0f;
    bool fmCalibrateHightiltOn = false;
    float fmCalibrateHightiltRc = -1.0f;
    float dsoVolume = -1.0f;
    float qmuxDecoderBackupTimeout = -1.0f;
    char qmuxDecoderBackupFile[261] = "";
    char qmuxDecoderSubscribeMulticastIP[65] = "";
    char multicastInterfaceAddress[65] = "";
    bool backupPlayerActive = false;
    bool qmuxDecoderBackupPlayerForced = false;
    bool qmuxDecoderBackupPlayerSilenceHyst = false;
    float qmuxDecoderBackupPlayerSilenceMeasureTime = 180.0f;
    float qmuxDecoderBackupPlayerSilenceOnAbove = 25.0f / 180.0f;
    float qmuxDecoderBackupPlayerSilenceOffBelow = 20.0f / 180.0f;
    float qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds = 5.0f;
    float qmuxDecoderBackupPlayerSilenceMinimumNofDropouts = 2.5f;
    int32_t qmuxDecoderPort = -1;
    bool fmoutputtiltToneOn = false;
    int32_t fmoutputtiltToneSquare = -1;
    float fmoutputtiltToneFreq = -1.0f;
    bool streamProtectionActive = false;
    bool decoderRunning = false;
};

class DecoderHost final : public DecoderHostServices {
public:
    // Makes the controller once logging is set up; empty in tests that need
    // no decoding side.
    using ControlFactory = std::function<std::unique_ptr<app::DecoderControl>(QuillmuxInstanceConfig&)>;
    using SampleHistories = std::array<std::shared_ptr<OldSamples>, 2>;
    static constexpr std::size_t kPlayerHistory = 0;
    static constexpr std::size_t kOutputHistory = 1;

    // Sets up the log sinks first of all (lines logged before are dropped),
    // then makes the controller. Missing histories are made here (the player
    // history with its block events, the output history without); each one
    // that is a real sample history gets its hook, handed to the decoding
    // side before anything can start the sound card.
    DecoderHost(std::shared_ptr<QuillmuxInstanceConfig> config, DecoderSettings& settings,
                const std::string& logFolder, ControlFactory makeControl = {}, SampleHistories histories = {});
    // Releases the controller (stopping the decoding side), runs the step
    // set by setAfterControlStopped, then stops the logger so every line
    // logged so far reaches the file.
    ~DecoderHost() override;

    // What ends, at destruction, once the decoding side is gone and while the
    // logger still runs: the libraries the decoding side used that may
    // still log (the sound-card library's termination).
    void setAfterControlStopped(std::function<void()> step) { afterControlStopped_ = std::move(step); }

    QuillmuxInstanceConfig& instanceConfig() override { return *config_; }
    OldSamples* sampleHistory(int which) override;
    void applyNetworkSettings() override;
    void setAuthenticationKey(const char* key) override;

    app::DecoderControl* control() { return control_.get(); }
    const AppliedSettings& appliedSettings() const { return applied_; }

private:
    void applyLocked();
    void pushMulticast();
    void pushPort(int32_t port);

    std::shared_ptr<QuillmuxInstanceConfig> config_;
    DecoderSettings& settings_;
    SampleHistories histories_;
    // Declared before the controller: the sound-card path that calls the
    // hooks is gone before they are.
    std::array<std::shared_ptr<web::InterfaceSampleHook>, 2> hooks_;
    std::unique_ptr<app::DecoderControl> control_;
    std::function<void()> afterControlStopped_;
    std::mutex applyMutex_;
    AppliedSettings applied_;
};
