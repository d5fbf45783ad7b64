#include "player/backup_file_player.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/program_thread.h"
#include "status/callback_report_queue.h"
#include "status/instance_config.h"

namespace player {
namespace {

// Bounds every wait on a flag the callback thread changes without the lock:
// a missed notify costs at most this long.
constexpr auto kMissedWakeBound = std::chrono::milliseconds(50);
constexpr int kPriorityAboveNormal = 1;
constexpr int kPriorityLowest = -2;

} // namespace

BackupFilePlayer::BackupFilePlayer(QuillmuxInstanceConfig& config, std::function<CallbackReportQueue*()> reports,
                                   BackupFileOptions options)
    : config_(config),
      reports_(std::move(reports)),
      options_(std::move(options)),
      ring_("BackupFilePlayer.buffer", config.logger(), options_.ringSamples),
      mixer_(ring_, *this),
      readBuffer_(kBlockFrames),
      discardScratch_(BackupMixer::kScratchSamples),
      watchedPath_(config.qmuxDecoderBackupFile.get())
{
    if (config_.backupPlayerActive.load())
        openFile(); // reports a bad file at once; the reader latches it at its own open
    readerThread_ = platform::startProgramThread("Backup reader", [this] {
        config_.applyThreadPolicy(kPriorityAboveNormal);
        readerLoop();
    });
    watchThread_ = platform::startProgramThread("Backup file watch", [this] {
        config_.applyThreadPolicy(kPriorityLowest);
        fileWatchLoop();
    });
}

BackupFilePlayer::~BackupFilePlayer()
{
    {
        std::lock_guard watchLock(watchMutex_);
        std::lock_guard stateLock(stateMutex_);
        running_.store(false);
    }
    {
        std::lock_guard bufferLock(bufferMutex_);
    }
    watchCondition_.notify_all();
    stateCondition_.notify_all();
    bufferCondition_.notify_all();
    if (readerThread_.joinable())
        readerThread_.join();
    if (watchThread_.joinable())
        watchThread_.join();
}

int64_t BackupFilePlayer::nowNs() const
{
    return options_.clockNs ? options_.clockNs() : platform::steadyNowNs();
}

void BackupFilePlayer::start()
{
    if (errorLatched_.load()) {
        if (!refusalReported_.exchange(true)) {
            if (CallbackReportQueue* queue = reports_ ? reports_() : nullptr)
                queue->pushStatus(CallbackReport::AddStatus, kStatusError, kKeyPlain, kBackupRefusedText);
            config_.logger().log(QuillLogger::kError, kBackupRefusedText);
        }
        return;
    }
    if (mixer_.active())
        return;
    if (CallbackReportQueue* queue = reports_ ? reports_() : nullptr)
        queue->pushStatus(CallbackReport::AddStatus, kStatusInfo, kKeyPlain, kBackupStartedText);
    config_.logger().log(QuillLogger::kInfo, kBackupStartedText);
    // Rewind after the reset time since the last close; 0 always rewinds,
    // 86,399 s (a day) and more never does.
    const int64_t resetSeconds = config_.qmuxDecoderBackupReset.load(std::memory_order_relaxed);
    if (resetSeconds < kNeverRewindSeconds) {
        const bool longEnough = !everClosed_.load() || nowNs() - closeTimeNs_.load() >= resetSeconds * 1'000'000'000;
        if (resetSeconds == 0 || longEnough) {
            filePosition_.store(0);
            rewindRequested_.store(true);
            bufferCondition_.notify_one();
        }
    }
    mixer_.start();
}

void BackupFilePlayer::stop()
{
    if (mixer_.active())
        mixer_.stop();
}

void BackupFilePlayer::discardBefore(uint64_t counter)
{
    while (ring_.readCounter() < counter) {
        const uint32_t n = static_cast<uint32_t>(
            std::min<uint64_t>({counter - ring_.readCounter(), ring_.available(), discardScratch_.size()}));
        if (n == 0)
            break;
        ring_.read(discardScratch_.data(), n, n);
    }
}

void BackupFilePlayer::mix(float* samples, uint32_t count)
{
    // Audio from before a requested rewind never plays: while the reader
    // has not rewound, everything buffered is stale; afterwards, what it
    // wrote before its rewind. The write counter is loaded before the
    // request: the reader clears the request before it writes from the new
    // position, so a count loaded first holds only stale audio, while one
    // loaded after a seen request may already include the file's start.
    const uint64_t written = ring_.writeCounter();
    if (rewindRequested_.load()) {
        // The reader may still append a block it read before the request:
        // nothing is taken until it has rewound (a few milliseconds).
        discardBefore(written);
        bufferCondition_.notify_one();
        return;
    }
    discardBefore(freshFrom_.load());
    mixer_.mix(samples, count);
}

void BackupFilePlayer::closeLogged(LibsndFileHandle& handle)
{
    if (!handle.close())
        config_.logger().log(QuillLogger::kError, "Error closing sndfile: {}", backupErrorText(handle));
}

bool BackupFilePlayer::openHandle(LibsndFileHandle& handle)
{
    const std::string path = config_.qmuxDecoderBackupFile.get(); // a copy taken under the text's lock
    if (handle.open(path))
        return true;
    const char* reason = backupErrorText(handle);
    config_.statusMessages.addFormatted(kStatusCritical, kKeyPlain, "Failed to open backup file: {}", reason);
    config_.logger().log(QuillLogger::kCritical, "Failed to open backup file: {}", reason);
    return false;
}

void BackupFilePlayer::reportFormat(const LibsndFileHandle& handle, const char* kind)
{
    config_.statusMessages.addFormatted(
        kStatusError, kKeyPlain,
        "Unsupported format for backup file, please provide a {} file at 192kHz samplerate (provided: {:d} ch {:d} Hz)",
        kind, handle.channels, handle.sampleRate);
    config_.logger().log(
        QuillLogger::kError,
        "Unsupported format for backup file, please provide a {} file at 192kHz samplerate (provided: {:d} ch {:d} Hz)",
        kind, handle.channels, handle.sampleRate);
}

bool BackupFilePlayer::checkFormat(const LibsndFileHandle& handle)
{
    if (handle.channels == kChannels && handle.sampleRate == kSampleRate)
        return true;
    reportFormat(handle, "single-channel"); // the reader's wording; the file check says "mono"
    return false;
}

bool BackupFilePlayer::openFile()
{
    LibsndFileHandle handle(options_.libraryName);
    if (!openHandle(handle))
        return false;
    const bool ok = handle.channels == kChannels && handle.sampleRate == kSampleRate;
    if (!ok)
        reportFormat(handle, "mono");
    closeLogged(handle);
    return ok;
}

void BackupFilePlayer::rewindIfRequested(LibsndFileHandle& handle)
{
    if (!rewindRequested_.load())
        return;
    if (handle.isOpen() && handle.loader->seek(handle.sndfile, 0, SEEK_SET) < 0)
        config_.logger().log(QuillLogger::kError,
                             "Error seeking file in backup file player. Tried to move to front. {}",
                             backupErrorText(handle));
    filePosition_.store(0);
    freshFrom_.store(ring_.writeCounter());
    rewindRequested_.store(false);
}

void BackupFilePlayer::readerLoop()
{
    LibsndFileHandle handle(options_.libraryName);
    bool seekFailureLogged = false;
    while (running_.load()) {
        readerPasses_.fetch_add(1);
        {
            std::unique_lock lock(stateMutex_);
            while (running_.load() && !wanted()) {
                if (handle.isOpen()) {
                    closeLogged(handle);
                    closeTimeNs_.store(nowNs());
                    everClosed_.store(true);
                }
                stateCondition_.wait_for(lock, kMissedWakeBound * 20);
            }
            if (!running_.load())
                break;
            // Latched and nothing open: nothing to read until a stop, a new
            // check or the end; wait for that instead of spinning.
            if (errorLatched_.load() && !handle.isOpen()) {
                stateCondition_.wait_for(lock, kMissedWakeBound);
                continue;
            }
        }
        if (!handle.isOpen()) {
            if (!openHandle(handle)) {
                errorLatched_.store(true);
                continue;
            }
            if (!checkFormat(handle)) {
                closeLogged(handle);
                errorLatched_.store(true);
                continue;
            }
            seekFailureLogged = false;
            rewindIfRequested(handle);
            const int64_t position = filePosition_.load();
            if (position != 0 && handle.loader->seek(handle.sndfile, position, SEEK_SET) < 0)
                config_.logger().log(QuillLogger::kError,
                                     "Error seeking file in backup file player. Tried to move to {:d}. {}", position,
                                     backupErrorText(handle));
        }

        std::unique_lock bufferLock(bufferMutex_);
        while (running_.load() && wanted() && !rewindRequested_.load() &&
               ring_.available() + kBlockFrames > ring_.capacity())
            bufferCondition_.wait_for(bufferLock, kMissedWakeBound);
        if (!running_.load() || !wanted())
            continue;
        if (rewindRequested_.load()) {
            rewindIfRequested(handle);
            if (ring_.available() + kBlockFrames > ring_.capacity())
                continue; // wait for room again: a block that does not fit would be lost
        }
        const sf_count_t n = handle.loader->readFloatFrames(handle.sndfile, readBuffer_.data(), kBlockFrames);
        if (n > 0) {
            filePosition_.fetch_add(n);
            ring_.write(readBuffer_.data(), static_cast<uint32_t>(n));
        }
        if (n < static_cast<sf_count_t>(kBlockFrames)) {
            if (handle.loader->seek(handle.sndfile, 0, SEEK_SET) < 0 && !seekFailureLogged) {
                // Once per open: a file that cannot seek would repeat it every pass.
                seekFailureLogged = true;
                config_.logger().log(QuillLogger::kError,
                                     "Error seeking file in backup file player. Tried to move to front. {}",
                                     backupErrorText(handle));
            }
            filePosition_.store(0);
            if (n <= 0) {
                // An empty (or failing) file gives nothing: wait rather than spin.
                bufferLock.unlock();
                std::unique_lock lock(stateMutex_);
                stateCondition_.wait_for(lock, kMissedWakeBound);
            }
        }
    }
    // The handle closes the file and releases the library.
}

void BackupFilePlayer::fileWatchLoop()
{
    bool pending = false;
    int64_t changeTime = 0;
    const int64_t settleNs = std::chrono::nanoseconds(options_.settleTime).count();
    while (running_.load()) {
        {
            std::unique_lock lock(watchMutex_);
            watchCondition_.wait_for(lock, options_.watchPeriod, [this] { return !running_.load(); });
            if (!running_.load())
                return;
        }
        if (!config_.backupPlayerActive.load())
            continue;
        std::string path = config_.qmuxDecoderBackupFile.get();
        const int64_t now = nowNs();
        if (path != watchedPath_) {
            changeTime = now;
            watchedPath_ = std::move(path);
            pending = true;
        }
        if (pending) {
            const int64_t elapsed = now - changeTime;
            if (elapsed > settleNs || elapsed < 0) {
                const bool ok = openFile();
                errorLatched_.store(!ok);
                refusalReported_.store(false);
                pending = false;
                filePosition_.store(0);
                stateCondition_.notify_all();
            }
        }
    }
}

} // namespace player
