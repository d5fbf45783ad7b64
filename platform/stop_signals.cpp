#include "platform/stop_signals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "platform/program_thread.h"

namespace platform {

namespace {

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, signo);
    return set;
}

// How long one wait lasts before the watcher looks at its run flag.
constexpr long kWaitSliceNs = 100'000'000;

} // namespace

void blockStopSignals()
{
    const sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* stopSignalName(int signo)
{
    switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "another signal";
    }
}

StopSignalWatcher::StopSignalWatcher(Callback callback) : callback_(std::move(callback))
{
    thread_ = startProgramThread("Stop signals", [this] { run(); });
}

StopSignalWatcher::~StopSignalWatcher() { stop(); }

void StopSignalWatcher::stop()
{
    running_.store(false, std::memory_order_release);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        try {
            thread_.join();
        } catch (const std::system_error&) {
            // Cannot happen for a joinable thread other than this one; never
            // let it escape a destructor.
        }
    }
}

void StopSignalWatcher::run()
{
    const sigset_t set = stopSignalSet();
    // The set must be blocked here too, whoever made this thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const timespec slice{0, kWaitSliceNs};
    while (running_.load(std::memory_order_acquire)) {
        const int signo = sigtimedwait(&set, nullptr, &slice);
        if (signo < 0)
            continue; // EAGAIN (slice over) or EINTR
        if (running_.load(std::memory_order_acquire) && callback_)
            callback_(signo);
    }
}

} // namespace platform
