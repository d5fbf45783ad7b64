#pragma once
// The decoder's controller: a control thread that turns the requested
// on/off state into enable() and disable() calls, and the standalone
// decoder controller that owns the decoding side and prepares what the
// signal code of the whole process shares (FFT plans, processor probe).
//
// Threads: requestDecoding() may be called from any thread (the settings
// are applied on the main worker, the dialog's thread and web workers);
// enable() and disable() run only on the control thread while it runs, and
// on the destroying thread after it has been joined, so they never overlap.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/decoding_side.h"
#include "platform/semaphore.h"

class QuillmuxInstanceConfig;

namespace player {
class RealFftSetup;
}

namespace app {

class QuillmuxStandaloneController {
public:
    explicit QuillmuxStandaloneController(QuillmuxInstanceConfig& config);
    // The derived class stops and joins the thread before its parts go.
    virtual ~QuillmuxStandaloneController();
    QuillmuxStandaloneController(const QuillmuxStandaloneController&) = delete;
    QuillmuxStandaloneController& operator=(const QuillmuxStandaloneController&) = delete;

    virtual void setSoundcardFailureMode(int mode) = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;

    void startControlThread();
    // Clears the run flag and wakes the thread; callable from any thread,
    // more than once.
    void stopControlThread();
    // Joins an ended or ending thread. A failed join is logged ("Failed to
    // join thread: ...") and never thrown; the thread object is then kept
    // (detached) rather than destroyed while its thread might run.
    void joinControlThread();

    // Stores the wanted state and wakes the control thread.
    void requestState(bool on);
    bool requestedOn() const { return requestedOn_.load(); }
    // Waits until the control thread has acted on every request made so
    // far; false after `timeout` or when the thread does not run.
    bool awaitCarriedOut(std::chrono::milliseconds timeout);
    // The state the control loop last carried out.
    bool carriedOutState() const;

protected:
    QuillmuxInstanceConfig& config_;

private:
    void controlLoop();

    std::atomic<bool> requestedOn_{false};
    platform::Semaphore wake_;
    std::atomic<bool> running_{false};
    std::thread thread_;

    mutable std::mutex passMutex_;
    std::condition_variable passDone_;
    uint64_t requestsMade_ = 0;    // under passMutex_
    uint64_t requestsHandled_ = 0; // under passMutex_
    bool lastState_ = false;       // under passMutex_
};

// The file in the user folder that holds this machine's measured transform
// plans, written by "quillmux --make-fft-wisdom".
inline constexpr char kFftWisdomFileName[] = "fftw-wisdom";

class QuillmuxStandaloneDecoderController final : public QuillmuxStandaloneController, public DecoderControl {
public:
    // Logs the start line, prepares the FFT plans (first controller of the
    // process) and the processor probe, then takes the decoding side. A
    // failed FFT set-up goes into the problem record as fatal; see
    // fftReady().
    // `makeSide` builds the decoding side once the FFT plans exist; it may
    // be empty (no decoding side).
    using SideFactory = std::function<std::unique_ptr<DecodingSide>()>;
    // fftWisdomPath: measured transform plans made beforehand (see
    // kFftWisdomFileName); empty or missing, the plans are estimated.
    QuillmuxStandaloneDecoderController(QuillmuxInstanceConfig& config, const SideFactory& makeSide,
                                        const std::string& fftWisdomPath = {});
    // Stops and joins the control thread first, then disables the decoding
    // side, then releases it.
    ~QuillmuxStandaloneDecoderController() override;

    bool fftReady() const { return fftReady_; }

    void setSoundcardFailureMode(int mode) override;
    void enable() override;
    void disable() override;

    // DecoderControl
    void changeSoundcard(int index) override;
    void requestDecoding(bool on) override { requestState(on); }
    bool awaitRequestCarriedOut() override { return awaitCarriedOut(std::chrono::seconds(10)); }
    ReceiverSources* sources() override { return side_ ? side_->sources() : nullptr; }
    void attachSampleTaps(player::SampleTap* playerTap, player::SampleTap* outputTap) override
    {
        if (side_)
            side_->attachSampleTaps(playerTap, outputTap);
    }

    DecodingSide* decodingSide() { return side_.get(); }

private:
    std::unique_ptr<player::RealFftSetup> fft_;
    bool fftReady_ = true;
    std::unique_ptr<DecodingSide> side_;
};

} // namespace app
