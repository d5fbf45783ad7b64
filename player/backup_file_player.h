#pragma once
// The backup file player: when the stream is lost, a recorded composite (one
// channel at 192 kHz, looped) replaces the rebuilt one, crossfaded in and out
// by the BackupMixer on the FM output's callback. Two threads do the file
// work so that callback never touches the file:
//
// - the reader keeps the ring filled while the file is wanted (fading in, on
//   air or fading out), rewinds at the end of the file, and closes it when it
//   is no longer wanted, remembering where it stopped;
// - the watcher notices a change of the configured path and, once it has
//   stood still for more than a second, checks the new file and sets or
//   clears the error latch.
//
// A start while the latch is set is refused (reported once per outage). A
// start long enough after the last close (the reset setting) rewinds the
// file: the reader performs the rewind and marks from which sample on the
// ring holds the new position, and the mixer discards what came before, so
// neither side ever resets the other's counter. While the latch is set, or a
// file yields nothing, the reader waits instead of spinning.
//
// Threads: start, stop, mix and clearRefusalReport on the FM output's
// callback (lock-free apart from a notify); the reader and watcher threads;
// construction and destruction on the owner's thread (joins both).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "player/aligned_buffer.h"
#include "player/backup_mixer.h"
#include "player/backup_source.h"
#include "player/libsndfile_loader.h"
#include "player/sample_ring.h"

class QuillmuxInstanceConfig;
class CallbackReportQueue;

namespace player {

struct BackupFileOptions {
    std::string libraryName = kLibsndfileName;
    std::chrono::milliseconds watchPeriod{1000};
    std::chrono::milliseconds settleTime{1000}; // a changed path must stand still longer than this
    std::function<int64_t()> clockNs;          // steady clock in ns; the platform's when empty
    uint32_t ringSamples = 102400;
};

inline constexpr char kBackupRefusedText[] =
    "Backup player start requested, but cannot start because player encountered an error before (see log)";

class BackupFilePlayer final : public BackupSource, private BackupReaderLink {
public:
    static constexpr uint32_t kBlockFrames = 1024;
    static constexpr int32_t kChannels = 1;
    static constexpr int32_t kSampleRate = 192000;
    static constexpr int32_t kNeverRewindSeconds = 86399;

    // reports: the queue of the stream whose callback calls start/mix (its
    // thread applies it); asked at each refusal, may give null.
    BackupFilePlayer(QuillmuxInstanceConfig& config, std::function<CallbackReportQueue*()> reports,
                     BackupFileOptions options = {});
    ~BackupFilePlayer() override;
    BackupFilePlayer(const BackupFilePlayer&) = delete;
    BackupFilePlayer& operator=(const BackupFilePlayer&) = delete;

    // BackupSource
    bool active() const override { return mixer_.active(); }
    void start() override;
    void stop() override;
    void clearRefusalReport() override { refusalReported_.store(false); }
    void mix(float* samples, uint32_t count) override;

    bool playing() const { return mixer_.playing(); }
    bool errorLatched() const { return errorLatched_.load(); }
    int64_t filePosition() const { return filePosition_.load(); }
    bool rewindPending() const { return rewindRequested_.load(); }
    // Passes of the reader's loop (tests: it idles instead of spinning).
    uint64_t readerPasses() const { return readerPasses_.load(); }
    const SampleRing& buffer() const { return ring_; }

    // The file check: opens the configured file in a handle of its own, tests
    // its format, closes it. True when it can be played.
    bool openFile();

private:
    // BackupReaderLink (from the mixer on the callback thread)
    void wakeReader() override { bufferCondition_.notify_one(); }
    void stateChanged() override { stateCondition_.notify_one(); }

    void readerLoop();
    void fileWatchLoop();
    bool openHandle(LibsndFileHandle& handle);
    bool checkFormat(const LibsndFileHandle& handle);
    void reportFormat(const LibsndFileHandle& handle, const char* kind);
    bool wanted() const { return mixer_.active() || mixer_.playing(); }
    void closeLogged(LibsndFileHandle& handle);
    void rewindIfRequested(LibsndFileHandle& handle);
    void discardBefore(uint64_t counter);
    int64_t nowNs() const;

    QuillmuxInstanceConfig& config_;
    std::function<CallbackReportQueue*()> reports_;
    BackupFileOptions options_;
    SampleRing ring_;
    BackupMixer mixer_;
    AlignedBuffer<float> readBuffer_;
    AlignedBuffer<float> discardScratch_;

    std::atomic<bool> running_{true};
    std::atomic<bool> refusalReported_{false};
    std::atomic<bool> errorLatched_{false};
    std::atomic<int64_t> filePosition_{0};
    std::atomic<int64_t> closeTimeNs_{0};
    std::atomic<bool> everClosed_{false};
    std::atomic<bool> rewindRequested_{false};
    std::atomic<uint64_t> freshFrom_{0}; // ring counter from which the samples follow the last rewind
    std::atomic<uint64_t> readerPasses_{0};

    std::mutex stateMutex_;
    std::condition_variable stateCondition_;
    std::mutex bufferMutex_;
    std::condition_variable bufferCondition_;
    std::mutex watchMutex_;
    std::condition_variable watchCondition_;
    std::string watchedPath_;

    std::thread readerThread_;
    std::thread watchThread_;
};

} // namespace player
