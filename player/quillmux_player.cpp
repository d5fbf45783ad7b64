/*
 * Feeds the output buffer from one of two modulators and, in readSamples(), takes samples out of
 * it and decides between the stream and the backup player. Each read passes one buffer through the
 * taps, the backup mix and the tone before the dropout verdict is formed. The dropout measurement
 * and the backup timer persist between reads, so a decision depends on the reads before it.
 */
#include "player/quillmux_player.h"

#include "logging/log_entry.h"
#include "platform/clock.h"
#include "status/instance_config.h"

namespace player {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

QuillmuxPlayer::QuillmuxPlayer(QuillmuxInstanceConfig& config, uint32_t sampleRate, uint32_t outputSlots)
    : modulator1024(config),
      modulator8192(config),
      config_(config),
      sampleRate_(sampleRate),
      outputBuffer_(config, sampleRate, outputSlots),
      outputStage_(config, outputBuffer_),
      toneBuffer1024_(config, config.logger(), 1024, sampleRate),
      toneBuffer8192_(config, config.logger(), 8192, sampleRate)
{
}

QuillmuxPlayer::~QuillmuxPlayer()
{
    // This runs before the members are destroyed, among them outputStage_, which was given the
    // same pointer.
    if (monitoring_ && monitoring_->started())
        monitoring_->stop();
}

uint32_t QuillmuxPlayer::outputStage()
{
    if (useModulator8192.load(kRelaxed))
        return outputStage_.move(modulator8192, OutputStage::kLongFade);
    return outputStage_.move(modulator1024, OutputStage::kShortFade);
}

void QuillmuxPlayer::streamReset(float pilotLevel, bool rdsQuadrature)
{
    // Both modulators are set, so a later switch of useModulator8192 finds the same pilot and RDS
    // settings on either side.
    modulator1024.pilotLevel.store(pilotLevel);
    modulator8192.pilotLevel.store(pilotLevel);
    modulator1024.rdsQuadrature.store(rdsQuadrature);
    modulator8192.rdsQuadrature.store(rdsQuadrature);
    outputBuffer_.setPilotLevel(pilotLevel);
}

void QuillmuxPlayer::setMonitoring(MonitoringOutput* monitoring)
{
    monitoring_ = monitoring;
    outputStage_.setMonitoring(monitoring);
}

DropoutSettings QuillmuxPlayer::dropoutSettings() const
{
    // Loaded afresh for each readSamples(), so changed settings count from the next read; the
    // fields are loaded one by one and may mix old and new values.
    DropoutSettings s;
    s.enabled = config_.qmuxDecoderBackupPlayerSilenceHyst.load(kRelaxed);
    s.measureTimeS = config_.qmuxDecoderBackupPlayerSilenceMeasureTime.load(kRelaxed);
    s.onAbove = config_.qmuxDecoderBackupPlayerSilenceOnAbove.load(kRelaxed);
    s.offBelow = config_.qmuxDecoderBackupPlayerSilenceOffBelow.load(kRelaxed);
    s.addSilenceS = config_.qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds.load(kRelaxed);
    s.minimumDropouts = config_.qmuxDecoderBackupPlayerSilenceMinimumNofDropouts.load(kRelaxed);
    return s;
}

int64_t QuillmuxPlayer::readSamples(float* out, uint32_t count)
{
    uint64_t first = 0;
    const uint32_t fromStream = outputBuffer_.read(out, count, &first, *reports_);
    const bool full = fromStream == count;
    if (playoutPosition_)
        playoutPosition_(first, count, full);
    // This tap gets the samples before the backup and the tone, outputTap_ after them.
    if (streamTap_)
        streamTap_->onSamples(out, count);
    if (backup_)
        backup_->mix(out, count);
    if (config_.fmoutputtiltToneOn.load(kRelaxed))
        (useModulator8192.load(kRelaxed) ? toneBuffer8192_ : toneBuffer1024_).read(out, count);
    if (outputTap_)
        outputTap_->onSamples(out, count);

    const StreamVerdict verdict =
        dropout_.update(full, static_cast<float>(count) / static_cast<float>(sampleRate_), dropoutSettings());
    config_.qmuxFeedbackLossmeasurement.store(dropout_.lossFraction(), kRelaxed);

    const bool backupEnabled = backup_ && config_.backupPlayerActive.load(kRelaxed);
    const bool forced = config_.qmuxDecoderBackupPlayerForced.load(kRelaxed);
    bool good = false;
    // A short read is never good, whatever the verdict; the forced flag counts only while the
    // backup is enabled.
    if (full)
        good = backupEnabled ? !forced && verdict == StreamVerdict::kGood : verdict == StreamVerdict::kGood;
    if (!good && !backupEnabled)
        return -1;

    if (good) {
        backupTimerRunning_ = false;
        // Tests the pointer and not backupEnabled, so a backup switched off while playing is still
        // stopped by the next good read.
        if (backup_) {
            backup_->clearRefusalReport();
            if (backup_->active()) {
                reports_->pushStatus(CallbackReport::AddStatus, kStatusInfo, kKeyPlain, kBackupStoppedText);
                config_.logger().log(QuillLogger::kInfo, kBackupStoppedText);
                backup_->stop();
            }
        }
        return static_cast<int64_t>(first);
    }

    // Not a good stream, backup allowed.
    if (backup_->active())
        return -1;
    // The mix for this read is already done, so a backup started here is heard from the next read
    // at the earliest.
    if (forced || verdict == StreamVerdict::kBad) {
        backup_->start();
        return -1;
    }
    const int64_t now = platform::steadyNowNs();
    // The timer keeps its first start time through further undecided reads, and only a good read
    // clears it; a timeout of 0 starts the backup at once.
    if (!backupTimerRunning_) {
        backupTimerRunning_ = true;
        backupTimerStartNs_ = now;
    }
    if (static_cast<double>(now - backupTimerStartNs_) / 1e9 >=
        static_cast<double>(config_.qmuxDecoderBackupTimeout.load(kRelaxed)))
        backup_->start();
    return -1;
}

} // namespace player
