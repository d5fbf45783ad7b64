#pragma once
// The tray icon and its state thread. The program has no desktop tray on
// Linux: the HeadlessTray keeps the image it would show and writes one log
// line per state change. The state thread checks every 100 ms whether the
// decoder is off, receiving, or on but not receiving, and redraws only when
// that changes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/tray_image.h"

namespace QuillLogger {
class Logger;
}

namespace app {

// Where the icon is shown.
class TrayPresenter {
public:
    virtual ~TrayPresenter() = default;
    virtual void add(const TrayImage& image) = 0;
    virtual void modify(TrayState state, const TrayImage& image) = 0;
    virtual void remove() = 0;
};

class HeadlessTray final : public TrayPresenter {
public:
    explicit HeadlessTray(QuillLogger::Logger& logger) : logger_(logger) {}

    void add(const TrayImage& image) override;
    // One info line: "Tray icon: <state>".
    void modify(TrayState state, const TrayImage& image) override;
    void remove() override {}

    TrayImage image() const;

private:
    QuillLogger::Logger& logger_;
    mutable std::mutex mutex_;
    TrayImage image_{};
};

// The inputs of one check, read without a lock.
struct TrayInputs {
    bool switchEnabled = false; // the decoder switch's enabled flag
    bool switchValue = false;   // and its value
    int32_t streamStatus = 0;   // 1 receiving, 2 no packets
    int32_t audioPlayingNow = 0;
};

class TrayStateThread {
public:
    using ReadInputs = std::function<TrayInputs()>;

    TrayStateThread(ReadInputs read, TrayPresenter& presenter,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    ~TrayStateThread();
    TrayStateThread(const TrayStateThread&) = delete;
    TrayStateThread& operator=(const TrayStateThread&) = delete;

    void start();
    // Ends the thread within one interval and joins it.
    void stop();

    // One check; true when the icon was replaced.
    bool check();
    TrayState state() const { return state_.load(); }

private:
    void run();

    ReadInputs read_;
    TrayPresenter& presenter_;
    std::chrono::milliseconds interval_;
    std::atomic<TrayState> state_{TrayState::disabled};
    TrayImage image_{};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::thread thread_;
};

} // namespace app
