#pragma once
// The one configuration object of the running program, shared by
// std::shared_ptr with every component that logs, reports or reads a running
// setting. The decoder host writes the setting fields whenever settings are
// applied; audio, network and GPS threads read them while they run, so every
// scalar is an atomic (read and assign them like plain fields) and the texts
// sit behind a small lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "logging/logger.h"
#include "status/buffer_level_history.h"
#include "status/file_event_notifier.h"
#include "status/gps_sync_state.h"
#include "status/packet_error_channel.h"
#include "status/spin_lock.h"
#include "status/status_message_relay.h"
#include "status/status_messages.h"

class QuillmuxStatus;

// A text setting read by other threads: each read takes a whole copy.
class GuardedText {
public:
    GuardedText() = default;
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    void set(std::string text)
    {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string get() const
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool empty() const
    {
        std::lock_guard lock(mutex_);
        return text_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Indexes of the on/off settings in RunningSettings::switches.
enum RunningSwitch : int {
    kSwitchBackupPlayerActive = 1,
    kSwitchFmOutputTiltOn = 3,
    kSwitchFmCalibrateHighTiltOn = 4,
    kSwitchFmOutputTiltToneOn = 5,
    kSwitchStreamProtectionActive = 6,
    kSwitchGpsStampingEnabled = 7,
    kSwitchGpsStampingEnabled2 = 8,
    kSwitchDemOn = 9,
    kSwitchFileNotifyNoStream = 10,
    kSwitchFileNotifyStreamOk = 11,
    kSwitchBackupPlayerForced = 12,
    kSwitchBackupPlayerSilenceHyst = 18,
    kSwitchCount = 20,
};

// The running values of the settings, copied in by the decoder host.
struct RunningSettings {
    RunningSettings();
    RunningSettings(const RunningSettings&) = delete;
    RunningSettings& operator=(const RunningSettings&) = delete;

    std::atomic<int32_t> qmuxDecoderBackupTimeout{20};   // whole seconds
    std::atomic<int32_t> fmoutputtiltToneSquare{0};      // tone shape of the tilt test tone
    std::atomic<int32_t> demDeeemphasisTime{0};          // de-emphasis choice of the demodulated output
    std::atomic<int32_t> demDevice{-1};                  // sound-card choice of the demodulated output
    std::atomic<int32_t> qmuxDecoderBackupReset{0};      // backup reset setting x 3600, in seconds
    std::atomic<int32_t> qmuxGpsNmeaDeviceSelection{-1}; // NMEA serial-port choice
    std::atomic<int32_t> qmuxGpsMeasureReferenceDelay{-1}; // 1 on, -1 off
    std::atomic<int32_t> qmuxGpsMeasureReferenceDelay2{-1}; // second copy of the same
    std::atomic<int32_t> threadPriorityLow{-2};
    std::atomic<int32_t> threadPriorityNormal{0};
    std::atomic<int32_t> threadPriorityHigh{1};
    std::atomic<int32_t> threadPriorityHighest{2};
    std::atomic<int32_t> qmuxGpsNmeaDeviceBaudrate{9600};

    // The on/off settings by index (RunningSwitch); also reachable by name.
    std::array<std::atomic<bool>, kSwitchCount> switches;
    std::atomic<bool>& backupPlayerActive{switches[kSwitchBackupPlayerActive]};
    std::atomic<bool>& fmoutputtiltOn{switches[kSwitchFmOutputTiltOn]};
    std::atomic<bool>& fmCalibrateHightiltOn{switches[kSwitchFmCalibrateHighTiltOn]};
    std::atomic<bool>& fmoutputtiltToneOn{switches[kSwitchFmOutputTiltToneOn]};
    std::atomic<bool>& streamProtectionActive{switches[kSwitchStreamProtectionActive]};
    std::atomic<bool>& qmuxGpsStampingEnabled{switches[kSwitchGpsStampingEnabled]};
    std::atomic<bool>& demOn{switches[kSwitchDemOn]};
    std::atomic<bool>& qmuxFileNotifyReceivingNoStreamEnabled{switches[kSwitchFileNotifyNoStream]};
    std::atomic<bool>& qmuxFileNotifyReceivingStreamOkEnabled{switches[kSwitchFileNotifyStreamOk]};
    std::atomic<bool>& qmuxDecoderBackupPlayerForced{switches[kSwitchBackupPlayerForced]};
    std::atomic<bool>& qmuxDecoderBackupPlayerSilenceHyst{switches[kSwitchBackupPlayerSilenceHyst]};

    std::atomic<float> fmoutputtiltRc{5.0f};
    std::atomic<float> fmCalibrateHightiltRc{0.0f};
    std::atomic<float> dsoVolume{1.0f};
    std::atomic<float> qmuxDecoderDelay{1.0f};
    std::atomic<float> fmoutputtiltToneFreq{400.0f};
    std::atomic<float> demVolume{1.0f};
    std::atomic<float> qmuxDecoderGpsPreciseDelay{0.0f};
    std::atomic<float> qmuxDecoderBackupPlayerSilenceMeasureTime{180.0f};
    std::atomic<float> qmuxDecoderBackupPlayerSilenceOnAbove{25.0f / 180.0f}; // fraction of the measurement window
    std::atomic<float> qmuxDecoderBackupPlayerSilenceOffBelow{20.0f / 180.0f};
    std::atomic<float> qmuxDecoderBackupPlayerSilenceMeasureAddSilenceSeconds{5.0f};
    std::atomic<float> qmuxDecoderBackupPlayerSilenceMinimumNofDropouts{2.5f};

    GuardedText qmuxDecoderBackupFile; // path of the backup audio file
    GuardedText currentStreamKey;      // stream key text
    GuardedText nextStreamKey;         // stream key text set by the decoder host
    GuardedText qmuxGpsNmeaDeviceName; // NMEA serial-port name

    // Raised by every change of the two key texts; decryptors reload when it
    // moves. The mutex serialises the read-modify-write of the two texts
    // (settings threads set the next text, the process thread moves it to
    // the current one).
    std::atomic<uint64_t> streamKeyGeneration{1};
    std::mutex streamKeyTextMutex;
};

class QuillmuxInstanceConfig : public RunningSettings {
public:
    // Starts the logger thread and the notifier thread. Notification files
    // go into `userFolder`.
    explicit QuillmuxInstanceConfig(std::string userFolder = {});
    // Stops the notifier, releases the status object, then stops the logger
    // (writing what is queued) and closes its sinks.
    ~QuillmuxInstanceConfig();
    QuillmuxInstanceConfig(const QuillmuxInstanceConfig&) = delete;
    QuillmuxInstanceConfig& operator=(const QuillmuxInstanceConfig&) = delete;

    // Log folder size limit in MiB; the log-file pruning keeps the folder
    // below it.
    std::atomic<int32_t> logFolderSizeLimitMb{200};

    QuillLogger::Logger& logger() { return logger_; }

    // The stream status object; set once at start-up, right after the
    // configuration is made (the status object points back to it).
    std::shared_ptr<QuillmuxStatus> status() const;
    void setStatus(std::shared_ptr<QuillmuxStatus> status);

    // Applies `priority` (-2..2, one of the priority fields) and the
    // affinity mask to the calling thread; the first failure is logged, later
    // ones are not (an unprivileged user cannot raise priorities).
    bool applyThreadPolicy(int priority);

private:
    // Declared first so it is destroyed last: everything below may log.
    QuillLogger::Logger logger_;

public:
    StatusMessageRing statusMessages;
    // Lines a sender can make repeat go through this rate-limited channel to
    // the log and the status messages: errors found in single packets
    // (reception, recovery, decoding, the rebuilt RDS) and refused inputs.
    PacketErrorChannel packetErrors{&logger_, &statusMessages};
    // The status messages as the log sinks reach them (they run on the
    // logger thread, which may outlive this object); cut by the destructor.
    std::shared_ptr<StatusMessageRelay> logStatus = std::make_shared<StatusMessageRelay>(&statusMessages);

    // Which switch allows which notification file.
    const int noStreamNotifySwitch = kSwitchFileNotifyNoStream;
    const int streamOkNotifySwitch = kSwitchFileNotifyStreamOk;

    // Processor affinity of the program's real-time threads; 0 = none.
    std::atomic<uint64_t> affinityMask{0};
    // Platform priority (-2..2) of the packet process thread and the decoder
    // workers.
    std::atomic<int32_t> decodingThreadPriority{0};

    // Output rate of the decoded planes and rate of the coded channels (Hz).
    std::atomic<uint32_t> sampleRate{192'000};
    std::atomic<uint32_t> codedSampleRate{38'400};
    // Stream values the last reset packet set; read by the player and the
    // modulators. The bitrate carries over from stream to stream.
    std::atomic<uint32_t> streamBitrate{0}; // kbit/s; 0 until a reset gives one
    std::atomic<int32_t> streamVersion{0};
    std::atomic<bool> extendedStreamType{false};
    std::atomic<bool> halfRate{false};
    std::atomic<float> pilotGain{0.0f};
    std::atomic<float> rdsGain{0.0f};

    // Receiver status block, read as a whole by the web interface.
    BufferLevelHistory bufferLevels;
    // 1 receiving, 2 no packets for a while, 0 before the first event.
    std::atomic<int32_t> receptionState{0};
    // 1 after any buffer-level report, 2 while the output plays silence.
    std::atomic<int32_t> outputState{0};
    // Last state reported by the GPS-synchronised output.
    SpinGuarded<GpsSyncState> gpsSyncState;
    // Silence in the current dropout-measurement window, as a fraction.
    std::atomic<float> qmuxFeedbackLossmeasurement{0.0f};

private:
    mutable std::mutex statusMutex_;
    std::shared_ptr<QuillmuxStatus> status_;
    std::atomic<bool> threadPolicyFailureLogged_{false};

public:
    // Declared last so it is stopped first, while the logger still runs.
    FileEventNotifier fileEvents;
};
