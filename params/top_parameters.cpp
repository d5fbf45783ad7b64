#include "params/top_parameters.h"

#include "params/old_samples.h"
#include "status/instance_config.h"

CommonBase::CommonBase(std::unique_ptr<SettingsPaths> paths) : paths_(std::move(paths)) {}

CommonBase::~CommonBase() = default;

QuillmuxParameters::QuillmuxParameters(std::unique_ptr<SettingsPaths> paths, std::unique_ptr<DecoderSettings> settings,
                                       std::unique_ptr<DecoderHostServices> host,
                                       std::unique_ptr<NetworkInterfaceSource> interfaces,
                                       std::shared_ptr<void> status, std::shared_ptr<QuillmuxInstanceConfig> config)
    : CommonBase(std::move(paths)),
      settings_(settings ? std::move(settings) : std::make_unique<DecoderSettings>()),
      host_(std::move(host)),
      status_(std::move(status)),
      config_(std::move(config)),
      interfaces_(std::move(interfaces))
{
}

QuillmuxParameters::~QuillmuxParameters()
{
    // The host goes first: its controller may still log and report while it
    // stops, and the host stops the logger only after the controller is gone.
    host_.reset();
    settings_.reset();
    interfaces_.reset();
    config_.reset();
    status_.reset();
    releaseSettingsPaths();
}

int QuillmuxParameters::networkInterfaceCount()
{
    return interfaces_ ? interfaces_->count() : 0;
}

InterfaceEntry QuillmuxParameters::networkInterfaceAt(int index)
{
    if (!interfaces_)
        return InterfaceEntry{"Invalid index", "0.0.0.0"};
    return interfaces_->at(index);
}

void QuillmuxParameters::recordHistoryPositions(int guiIndex)
{
    if (!host_)
        return;
    for (int which = 0; which < 2; ++which) {
        if (OldSamples* history = host_->sampleHistory(which))
            recordReadPositions(*history, guiIndex);
    }
}

void recordReadPositions(OldSamples& history, int guiIndex)
{
    history.finishPendingResizeIfIdle();
    if (guiIndex < 0)
        return;
    const std::int32_t newest = history.writePosition();
    // A web session owns an index pair; remote control's 29 has only 29 and
    // 30 inside the 31 read positions, so nothing beyond the last is written.
    for (int slot = guiIndex; slot <= guiIndex + 1; ++slot) {
        if (slot < OldSamples::kSlotCount)
            history.setReadPosition(slot, newest);
    }
}
