#pragma once
// The backup file player as the sound-card read path drives it: it mixes
// its audio into the output while it fades in, plays or fades out, and is
// started and stopped by the read path's backup rule. The playout sources
// provide the implementation (file reader and watcher threads, fades).
//
// Threads: every call comes from the FM output's sound-card callback; start
// and stop only change flags under the player's own state mutex.
#include <cstdint>

namespace player {

// The status message and log line of a backup start (by the player) and a
// stop (by the read path).
inline constexpr char kBackupStartedText[] = "Started backup file player";
inline constexpr char kBackupStoppedText[] = "Stopped backup file player";

class BackupSource {
public:
    virtual ~BackupSource() = default;

    // Playing or fading in (started and not stopped since).
    virtual bool active() const = 0;
    // Starts playback with a fade-in and reports the start; a refusal (the
    // reader failed) is reported once per outage by the player itself.
    virtual void start() = 0;
    // Fades the backup audio out.
    virtual void stop() = 0;
    // Re-arms the once-per-outage refusal report.
    virtual void clearRefusalReport() = 0;
    // Fades the backup audio in or out, or replaces the samples by it, while
    // active or fading; leaves them alone otherwise. Any count.
    virtual void mix(float* samples, uint32_t count) = 0;
};

// A tap on the samples of the read path (the web scope's history).
class SampleTap {
public:
    virtual ~SampleTap() = default;
    virtual void onSamples(const float* samples, uint32_t count) = 0;
};

} // namespace player
