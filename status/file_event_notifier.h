#pragma once
// Leaves an empty file in the user folder when the stream is lost and when it
// comes back, for other programs on the machine to watch. The packet watchdog
// and the packet path only post an event number; the notifier's own thread
// touches the disk, so they never wait for it.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace QuillLogger {
class Logger;
}

class FileEventNotifier {
public:
    enum Event : int32_t {
        kStreamLost = 0,
        kStreamBack = 1,
    };
    static constexpr int kRingSize = 16; // holds at most 15 pending events

    // Creates or truncates the file at `path`; returns false on failure.
    using FileWriter = std::function<bool(const std::string& path)>;

    // Starts the thread. Files go into `folder` (no trailing slash needed);
    // an empty folder means the current directory. `writer` replaces the
    // file creation in tests.
    FileEventNotifier(QuillLogger::Logger& logger, std::string folder, FileWriter writer = {});
    ~FileEventNotifier();
    FileEventNotifier(const FileEventNotifier&) = delete;
    FileEventNotifier& operator=(const FileEventNotifier&) = delete;

    // Queues an event for the thread. With 15 events pending the new one is
    // dropped (the pending ones stay) and an error is logged.
    void post(int32_t event);

    // Ends the thread: a file being written is finished, events still
    // pending are not written. Safe to call more than once, never from the
    // notifier's own thread.
    void stop();

    // "quillmux_receiving_no_stream.notify" / "quillmux_receiving_stream_ok.notify",
    // or nullptr for an unknown event.
    static const char* fileName(int32_t event);
    // The full path of an event's file.
    std::string pathFor(int32_t event) const;

    static bool createEmptyFile(const std::string& path);

private:
    void run();

    QuillLogger::Logger& logger_;
    const std::string folder_;
    const FileWriter writer_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    int readIndex_ = 0;
    int writeIndex_ = 0;
    std::array<int32_t, kRingSize> events_{};
    std::thread thread_;
};
