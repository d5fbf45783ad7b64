#include "status/file_event_notifier.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "logging/logger.h"
#include "platform/program_thread.h"

FileEventNotifier::FileEventNotifier(QuillLogger::Logger& logger, std::string folder, FileWriter writer)
    : logger_(logger), folder_(std::move(folder)), writer_(writer ? std::move(writer) : FileWriter(createEmptyFile))
{
    thread_ = platform::startProgramThread("File notifier", [this] { run(); });
}

FileEventNotifier::~FileEventNotifier()
{
    stop();
}

const char* FileEventNotifier::fileName(int32_t event)
{
    switch (event) {
    case kStreamLost:
        return "quillmux_receiving_no_stream.notify";
    case kStreamBack:
        return "quillmux_receiving_stream_ok.notify";
    default:
        return nullptr;
    }
}

std::string FileEventNotifier::pathFor(int32_t event) const
{
    const char* name = fileName(event);
    if (name == nullptr)
        return {};
    if (folder_.empty())
        return name;
    std::string path = folder_;
    if (path.back() != '/')
        path += '/';
    return path + name;
}

bool FileEventNotifier::createEmptyFile(const std::string& path)
{
    // Created, or cut to zero length: the new modification time is the
    // signal. The folder comes from the environment, so the path is already
    // in the system's encoding.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void FileEventNotifier::post(int32_t event)
{
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        // Full at 15 pending: the pending events stay, only the new one is lost.
        if ((writeIndex_ + 1) % kRingSize != readIndex_) {
            events_[writeIndex_] = event;
            writeIndex_ = (writeIndex_ + 1) % kRingSize;
            queued = true;
        }
    }
    if (queued)
        wakeUp_.notify_one();
    else
        logger_.log(QuillLogger::kError, "Notification execution skipped: too many notifications");
}

void FileEventNotifier::run()
{
    for (;;) {
        int32_t event = 0;
        {
            std::unique_lock lock(mutex_);
            // running_ is cleared under the mutex by stop(), so the wake-up
            // cannot slip in between this test and the wait.
            wakeUp_.wait(lock, [this] { return !running_.load() || readIndex_ != writeIndex_; });
            if (!running_.load())
                return;
            event = events_[readIndex_];
            readIndex_ = (readIndex_ + 1) % kRingSize;
        }
        const std::string path = pathFor(event);
        if (!path.empty())
            writer_(path); // a failure is skipped silently: the next event may succeed
    }
}

void FileEventNotifier::stop()
{
    {
        std::lock_guard lock(mutex_);
        running_.store(false);
    }
    wakeUp_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        try {
            thread_.join();
        } catch (const std::system_error& e) {
            logger_.log(QuillLogger::kError, "Failed to join thread: {}", e.what());
        }
    }
}
