#pragma once
// The top parameters object: the one object that holds the decoder-side
// state the parameter walks work on (the decoder settings, the web server's
// settings, the decoder host, the interface list, the instance
// configuration). The application shell creates it at start-up and deletes
// it last; CommonBase is the interface the parameter model sees,
// QuillmuxParameters the decoder's implementation.
#include <atomic>
#include <memory>
#include <mutex>

#include "params/decoder_settings.h"
#include "params/model_services.h"
#include "params/settings_paths.h"
#include "platform/aligned_new.h"

class QuillmuxInstanceConfig;

class CommonBase : public platform::AlignedNew<CommonBase> {
public:
    explicit CommonBase(std::unique_ptr<SettingsPaths> paths);
    virtual ~CommonBase();
    CommonBase(const CommonBase&) = delete;
    CommonBase& operator=(const CommonBase&) = delete;

    // The number of local network interfaces; reads the list on first use.
    virtual int networkInterfaceCount() = 0;
    // A copy of interface `index` ({"Invalid index", "0.0.0.0"} outside the list).
    virtual InterfaceEntry networkInterfaceAt(int index) = 0;
    // Makes the web session with this GUI index (and its partner index) read
    // the scope histories from their newest sample on.
    virtual void recordHistoryPositions(int guiIndex) = 0;

    virtual DecoderSettings& decoderSettings() = 0;
    // Null while no decoder host exists.
    virtual DecoderHostServices* decoderHost() = 0;

    WebServerSettings& webServer() { return web_; }
    const SettingsPaths* settingsPaths() const { return paths_.get(); }

    // Set once by the main worker after the start-up load; the auto-save
    // writes only after it.
    std::atomic<bool> settingsLoaded{false};

protected:
    // Frees the settings paths; the last step of tearing down.
    void releaseSettingsPaths() { paths_.reset(); }

private:
    WebServerSettings web_;
    std::unique_ptr<SettingsPaths> paths_;
};

class QuillmuxParameters : public CommonBase {
public:
    // The shell hands over the parts it made. Any of host, interfaces,
    // status and config may be null (tests, or a start-up that failed).
    QuillmuxParameters(std::unique_ptr<SettingsPaths> paths, std::unique_ptr<DecoderSettings> settings,
                       std::unique_ptr<DecoderHostServices> host, std::unique_ptr<NetworkInterfaceSource> interfaces,
                       std::shared_ptr<void> status, std::shared_ptr<QuillmuxInstanceConfig> config);
    // Tears down in dependency order: the decoder host first (its own
    // destructor releases the controller, then stops the logger so the
    // controller's last lines are written, then drops the sample
    // histories), then the decoder settings, the interface list, the
    // instance configuration, the status object and the settings paths.
    ~QuillmuxParameters() override;

    int networkInterfaceCount() override;
    InterfaceEntry networkInterfaceAt(int index) override;
    void recordHistoryPositions(int guiIndex) override;
    DecoderSettings& decoderSettings() override { return *settings_; }
    DecoderHostServices* decoderHost() override { return host_.get(); }

    const std::shared_ptr<QuillmuxInstanceConfig>& instanceConfig() const { return config_; }
    std::mutex& mutex() { return mutex_; }

private:
    std::unique_ptr<DecoderSettings> settings_;
    std::unique_ptr<DecoderHostServices> host_;
    std::mutex mutex_;
    std::shared_ptr<void> status_;
    std::shared_ptr<QuillmuxInstanceConfig> config_;
    std::unique_ptr<NetworkInterfaceSource> interfaces_;
};

// Sets the read positions `guiIndex` and `guiIndex` + 1 of a history to its
// write position, after letting it finish a pending resize. Indices outside
// the history's 31 read positions are not written.
void recordReadPositions(OldSamples& history, int guiIndex);
