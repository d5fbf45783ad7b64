/*
 * Watches the decoder's inputs from a thread and passes a new picture to the presenter when the
 * state they map to changes. The mutex of TrayStateThread covers only its stop flag, while the
 * current state is atomic so that other threads can read it.
 */
#include "app/tray_icon.h"

#include "logging/logger.h"
#include "platform/program_thread.h"

namespace app {

void HeadlessTray::add(const TrayImage& image)
{
    std::lock_guard lock(mutex_);
    image_ = image;
}

void HeadlessTray::modify(TrayState state, const TrayImage& image)
{
    {
        std::lock_guard lock(mutex_);
        image_ = image;
    }
    // Logged after the lock is released, so image() does not wait for the logger.
    logger_.log(QuillLogger::kInfo, "Tray icon: {}", trayStateName(state));
}

TrayImage HeadlessTray::image() const
{
    std::lock_guard lock(mutex_);
    return image_;
}

TrayStateThread::TrayStateThread(ReadInputs read, TrayPresenter& presenter, std::chrono::milliseconds interval)
    : read_(std::move(read)), presenter_(presenter), interval_(interval)
{
}

TrayStateThread::~TrayStateThread() { stop(); }

void TrayStateThread::start()
{
    {
        std::lock_guard lock(mutex_);
        // Cleared here so that the thread can be started again after a stop().
        stopRequested_ = false;
    }
    thread_ = platform::startProgramThread("Tray icon", [this] { run(); });
}

void TrayStateThread::stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the change cannot fall between the waiter's test and its sleep
        // and be missed.
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool TrayStateThread::check()
{
    const TrayInputs in = read_();
    const TrayState next = trayStateFor(in.switchEnabled, in.switchValue, in.streamStatus, in.audioPlayingNow);
    // The state starts as disabled, so a decoder that is off from the beginning causes no modify()
    // call.
    if (next == state_.load())
        return false;
    state_.store(next);
    drawTrayImage(next, trayBrightness(next), image_);
    presenter_.modify(next, image_);
    return true;
}

void TrayStateThread::run()
{
    std::unique_lock lock(mutex_);
    while (!stopRequested_) {
        // Unlocked during the check, so stop() can set its flag while inputs are read or the icon
        // is drawn.
        lock.unlock();
        check();
        lock.lock();
        wake_.wait_for(lock, interval_, [this] { return stopRequested_; });
    }
}

} // namespace app
