#pragma once
// The console stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) handled on one
// thread of their own, so that the reaction may log and take locks (a
// signal handler may do neither).
//
// blockStopSignals() must run in main before any thread starts: every thread
// inherits the mask, so the signals stay pending until the watcher's
// wait takes them. The watcher sleeps on the signals and a stop event
// together, hands each signal to its callback and goes on waiting; stop()
// wakes and ends it (a callback under way finishes first), after which the
// callback is never called again (no late call reaches objects being torn
// down). Other signals keep their default handling.
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace platform {

// Blocks the stop signals in the calling thread (and every thread it starts).
void blockStopSignals();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", or "signal <n>".
const char* stopSignalName(int signo);

class StopSignalWatcher {
public:
    using Callback = std::function<void(int signo)>;

    // Starts the watcher thread.
    explicit StopSignalWatcher(Callback callback);
    // Stops it (see stop()).
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // Ends the watcher and joins it; a callback under way finishes first.
    // Stop signals that arrive afterwards stay pending (blocked) and are
    // dropped when the process ends.
    void stop();

private:
    void run();
    // Without a signal descriptor: wait in 100 ms slices, looking at the
    // run flag between them.
    void runInSlices(const sigset_t& set);

    Callback callback_;
    int stopFd_ = -1; // eventfd written by stop()
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace platform
