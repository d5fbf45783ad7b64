/*
 * Turns on/off requests from other threads into starts and stops of the decoding side, carried out
 * one after another on a thread of its own. A request stores the wanted state, raises a counter
 * and posts a semaphore. The loop compares that state with the last one it carried out, acts on a
 * difference and publishes how many requests it has covered, which is what a waiting caller looks
 * at. The decoder part prepares the transforms before it builds its side, and on destruction ends
 * the thread before it touches that side.
 */
#include "app/controller.h"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "logging/logger.h"
#include "platform/problem_report.h"
#include "platform/program_thread.h"
#include "platform/serial_port.h"
#include "player/cpu_features.h"
#include "player/real_fft.h"
#include "status/instance_config.h"

namespace app {

using QuillLogger::kCritical;

QuillmuxStandaloneController::QuillmuxStandaloneController(QuillmuxInstanceConfig& config) : config_(config) {}

QuillmuxStandaloneController::~QuillmuxStandaloneController()
{
    // After the derived destructor's own stop and join, the first call finds the flag cleared and
    // the second finds no thread, so repeating them does nothing.
    stopControlThread();
    joinControlThread();
}

void QuillmuxStandaloneController::startControlThread()
{
    // A thread that has ended stays joinable, and assigning a new one over it would end the
    // process, so the old one is collected first. This join waits while the old loop runs, so a
    // restart needs stopControlThread() before it.
    joinControlThread();
    // Posts made before the start stay counted: requests given before the
    // thread runs are carried out by its first pass.
    running_.exchange(true);
    thread_ = platform::startProgramThread("Controller", [this] {
        config_.applyThreadPolicy(config_.threadPriorityNormal.load());
        controlLoop();
    });
}

void QuillmuxStandaloneController::stopControlThread()
{
    // Only the call that clears the flag posts. The post is needed because the loop may be asleep
    // in wake_.wait(), where it would not notice the flag.
    if (running_.exchange(false))
        wake_.post();
}

void QuillmuxStandaloneController::joinControlThread()
{
    if (!thread_.joinable())
        return;
    try {
        thread_.join();
    } catch (const std::system_error& error) {
        config_.logger().log(QuillLogger::kWarning, "Failed to join thread: {}", error.what());
        // A std::thread destroyed while joinable ends the process; the
        // thread has been told to stop, so let it finish on its own.
        thread_.detach();
    }
    // Wake anyone still waiting for a pass that will never come.
    passDone_.notify_all();
}

void QuillmuxStandaloneController::requestState(bool on)
{
    {
        // Count and state change under one lock, so the loop's snapshot cannot pair the new count
        // with the old state and report this request as handled without acting on it.
        std::lock_guard lock(passMutex_);
        ++requestsMade_;
        requestedOn_.exchange(on);
    }
    wake_.post();
}

bool QuillmuxStandaloneController::awaitCarriedOut(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(passMutex_);
    // The target is fixed here: with 3 requests made, the wait ends once 3 are handled, and a
    // fourth made meanwhile does not prolong it.
    const uint64_t target = requestsMade_;
    return passDone_.wait_for(lock, timeout, [&] { return requestsHandled_ >= target || !running_.load(); })
           && requestsHandled_ >= target;
}

bool QuillmuxStandaloneController::carriedOutState() const
{
    std::lock_guard lock(passMutex_);
    return lastState_;
}

void QuillmuxStandaloneController::controlLoop()
{
    while (running_.load()) {
        if (!wake_.wait())
            break;
        // A stop wins over a request that is still waiting: the loop leaves without acting on it.
        if (!running_.load())
            break;
        uint64_t seen;
        bool wanted;
        bool last;
        {
            // The snapshot is taken under the lock and acted on outside it, so requestState() does
            // not wait however long enable() or disable() takes.
            std::lock_guard lock(passMutex_);
            seen = requestsMade_;
            wanted = requestedOn_.load();
            last = lastState_;
        }
        // Only a difference leads to a call. On and off given before the pass leave wanted and
        // last both false, so nothing is started, and the second post brings a pass with nothing
        // to do.
        if (!wanted && last)
            disable();
        else if (wanted && !last)
            enable();
        {
            std::lock_guard lock(passMutex_);
            lastState_ = wanted;
            // One pass covers requests overtaken by later ones too: with 5 made and 3 handled, the
            // count goes straight to 5.
            if (seen > requestsHandled_)
                requestsHandled_ = seen;
        }
        passDone_.notify_all();
    }
}

QuillmuxStandaloneDecoderController::QuillmuxStandaloneDecoderController(QuillmuxInstanceConfig& config,
                                                                         const SideFactory& makeSide,
                                                                         const std::string& fftWisdomPath)
    : QuillmuxStandaloneController(config)
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    config.logger().log(QuillLogger::kInfo, "Starting Quillmux {} / build {}", "4.1.2", "0e66c97f");
    fft_ = std::make_unique<player::RealFftSetup>(fftWisdomPath);
    if (fft_->wisdomLoaded())
        config.logger().log(QuillLogger::kInfo, "Signal transforms: measured plans for {} of {} sizes from {}",
                            fft_->measuredOrders(), player::kMaxFftOrder - player::kMinFftOrder + 1,
                            platform::printableName(fftWisdomPath));
    else if (!fftWisdomPath.empty())
        config.logger().log(QuillLogger::kInfo,
                            "Signal transforms: estimated plans (no wisdom in {}; \"quillmux --make-fft-wisdom\" "
                            "measures them once for this machine)",
                            platform::printableName(fftWisdomPath));
    // The stop is only requested here, so construction goes on and the side is still built below.
    if (fft_->result() != player::FftSetupResult::ok) {
        platform::problemReport().record(player::kFftSetupFailedText, platform::kProblemFatal);
        platform::requestStop();
        fftReady_ = false;
    }
    player::setCpuFeatures(player::detectCpuFeatures());
    if (makeSide)
        side_ = makeSide();
}

QuillmuxStandaloneDecoderController::~QuillmuxStandaloneDecoderController()
{
    // The control thread first, so that no enable() can run beside the
    // disable() below.
    stopControlThread();
    joinControlThread();
    disable();
    side_.reset();
}

// The callback only clears the run flag and posts. It does not join, so it may run on the control
// thread itself. It refers to this controller, which releases side_ before it goes.
void QuillmuxStandaloneDecoderController::setSoundcardFailureMode(int mode)
{
    // A card that fails for good in this mode ends the control loop.
    const FailureModeResult result =
        side_ ? side_->setSoundcardFailureMode(mode, [this] { stopControlThread(); }) : FailureModeResult::noSink;
    if (result == FailureModeResult::noSink)
        config_.logger().log(kCritical, "Attempt to change soundcard failure mode without setting sink mode!");
    else if (result == FailureModeResult::notASoundcard)
        config_.logger().log(kCritical, "Attempt to set soundcard mode when not using a soundcard!");
}

void QuillmuxStandaloneDecoderController::enable()
{
    if (!side_ || !side_->sinkReady()) {
        config_.logger().log(kCritical, "Attempt to enable Quillmux without setting sink mode!");
        return;
    }
    side_->startSink();
    side_->startReceiver();
}

void QuillmuxStandaloneDecoderController::disable()
{
    if (!side_ || !side_->sinkReady()) {
        config_.logger().log(kCritical, "Attempt to disable Quillmux without setting sink mode!");
        return;
    }
    // The sink goes first: its playout reports reach into the receiver (see DecodingChain), so
    // they should end before the receiver stops.
    side_->stopSink();
    side_->stopReceiver();
}

void QuillmuxStandaloneDecoderController::changeSoundcard(int index)
{
    // The requested state is passed, not the carried-out one: a start the loop has not reached yet
    // already counts, and the new card is started at once.
    if (side_)
        side_->changeSoundcard(index, config_.qmuxGpsStampingEnabled.load(), requestedOn());
}

} // namespace app
