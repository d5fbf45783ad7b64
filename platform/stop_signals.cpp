#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

// How long one wait lasts before the watcher looks at its run flag, when
// it cannot sleep on the signals and its stop event together.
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
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = startProgramThread("Stop signals", [this] { run(); });
}

StopSignalWatcher::~StopSignalWatcher()
{
    stop();
    if (stopFd_ >= 0 && !thread_.joinable())
        ::close(stopFd_);
}

void StopSignalWatcher::stop()
{
    running_.store(false, std::memory_order_release);
    if (stopFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    }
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
    // The signals and the stop event in one sleep: the idle program's
    // watcher wakes for nothing else.
    const int signalFd = stopFd_ >= 0 ? ::signalfd(-1, &set, SFD_CLOEXEC) : -1;
    if (signalFd < 0) {
        runInSlices(set);
        return;
    }
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (running_.load(std::memory_order_acquire)) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            // Never left without a watcher: a program that no longer
            // hears SIGTERM cannot be stopped cleanly.
            ::close(signalFd);
            runInSlices(set);
            return;
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue; // the stop event: the loop condition decides
        signalfd_siginfo info{};
        if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        if (running_.load(std::memory_order_acquire) && callback_)
            callback_(static_cast<int>(info.ssi_signo));
    }
    ::close(signalFd);
}

void StopSignalWatcher::runInSlices(const sigset_t& set)
{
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
