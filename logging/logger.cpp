#include "logging/logger.h"
#include "platform/program_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace QuillLogger {

struct Logger::Core : LogSinker {
    LogQueue queue;
    std::atomic<bool> stopped{false};
    // Set by stop(): once the queue is empty the thread ends even if the stop
    // entry never got in (the queue was full and a sink held the thread).
    std::atomic<bool> stopRequested{false};
    // The idle thread looks at the queue every 100 ms (the threads that log
    // never wait or wake it); stop() wakes it at once.
    std::mutex idleMutex;
    std::condition_variable idle;
};

namespace {

void runLoggerThread(std::shared_ptr<Logger::Core> core)
{
    LogEntry entry;
    for (;;) {
        while (core->queue.empty()) {
            if (core->stopRequested.load(std::memory_order_acquire)) {
                core->stopped.store(true, std::memory_order_release);
                return;
            }
            std::unique_lock lock(core->idleMutex);
            core->idle.wait_for(lock, std::chrono::milliseconds(100),
                                [&core] { return core->stopRequested.load(std::memory_order_acquire); });
        }
        while (core->queue.pop(entry)) {
            if (entry.level == kStop) {
                core->flushSinks();
                core->stopped.store(true, std::memory_order_release);
                return;
            }
            core->dispatch(entry);
        }
        // Every burst reaches the disk before the thread idles, so the
        // lines before a crash or power cut are in the file, and an operator
        // following the file sees them at once.
        core->flushSinks();
    }
}

} // namespace

Logger::Logger() : core_(std::make_shared<Core>())
{
    thread_ = platform::startProgramThread("Logger", [core = core_] { runLoggerThread(core); });
}

Logger::~Logger()
{
    stop();
}

void Logger::addSink(std::shared_ptr<LogSink> sink)
{
    core_->addSink(std::move(sink));
}

void Logger::finishAndPush(int level, char (&buffer)[kLogTextCapacity], size_t fullLength)
{
    const size_t newlineAt = std::min<size_t>(fullLength, kLogTextCapacity - 2);
    buffer[newlineAt] = '\n';
    buffer[newlineAt + 1] = '\0';
    // Trace and debug lines come by the thousand in a flood of bad packets;
    // they may not take the last quarter of the queue, which stays for the
    // lines an operator needs (warnings, the shutdown lines).
    const size_t keepFree = level <= kTrace ? kLogQueueCapacity / 4 : 0;
    core_->queue.push(LogEntry(level, std::string_view(buffer, newlineAt + 1)), keepFree);
}

void Logger::logText(int level, std::string_view text)
{
    if (!enabled_.load(std::memory_order_relaxed))
        return;
    char buffer[kLogTextCapacity];
    const size_t n = std::min<size_t>(text.size(), kLogTextCapacity);
    if (n != 0) // an empty view may carry a null pointer, which memcpy must not get
        std::memcpy(buffer, text.data(), n);
    finishAndPush(level, buffer, text.size());
}

bool Logger::threadStopped() const
{
    return core_->stopped.load(std::memory_order_acquire);
}

void Logger::stop()
{
    enabled_.store(false, std::memory_order_relaxed);
    {
        std::lock_guard lock(core_->idleMutex);
        core_->stopRequested.store(true, std::memory_order_release);
    }
    core_->idle.notify_all();
    if (!thread_.joinable()) {
        core_->queue.push(LogEntry(kStop, {}));
        return;
    }
    // The stop entry must get in even when the queue is full: the thread
    // drains it, so retry for as long as the thread is making progress.
    constexpr int kStepMs = 10;
    constexpr int kMaxWaitMs = 2000;
    int waitedMs = 0;
    bool queued = core_->queue.push(LogEntry(kStop, {}));
    while (!queued && waitedMs < kMaxWaitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        waitedMs += kStepMs;
        queued = core_->queue.push(LogEntry(kStop, {}));
    }
    while (!core_->stopped.load(std::memory_order_acquire) && waitedMs < kMaxWaitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        waitedMs += kStepMs;
    }
    try {
        if (core_->stopped.load(std::memory_order_acquire)) {
            thread_.join();
        } else {
            // A sink is holding the thread (a slow disk, say). Let it finish
            // on its own: it keeps the queue and the sinks alive through its
            // share of the core, and ends once the queue is drained.
            std::fputs("Logger thread did not stop within 2 s; leaving it to finish\n", stderr);
            thread_.detach();
        }
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed to join thread: %s\n", e.what());
    }
}

} // namespace QuillLogger
