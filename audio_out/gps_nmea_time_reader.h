#pragma once
// Reads the time of day from a GPS receiver's NMEA sentences on a serial
// device, on a thread of its own. From each burst of sentences (the receiver
// sends one burst per second; a gap of more than 0.15 s starts the next) it
// takes the time field of the first GGA, RMC or ZDA sentence (talkers GN,
// GP, GL, GA) and publishes that second of day, together with a jitter-free
// estimate, on the steady clock, of when the burst arrived.
//
// Only the head and the hhmmss digits are read: no checksum, date or fix
// test. Every buffer is fixed; an over-long or garbled line cannot reach
// past them.
//
// Threads: start/stop on the thread that manages the output; the reader
// thread alone parses and writes the estimators. The audio callback reads
// nmeaSecond() and the stamps (atomics) and writes stampHint and a stamp's
// valid flag, which the reader never reads.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "audio_out/gps_sync_records.h"
#include "platform/serial_port.h"

class QuillmuxInstanceConfig;

namespace audio_out {

struct NmeaStamp {
    std::atomic<bool> valid{false};
    std::atomic<uint32_t> second{0};
    std::atomic<double> time{0.0}; // steady-clock seconds
};

class GpsNmeaTimeReader {
public:
    static constexpr int kStampCount = 4;
    static constexpr size_t kReadSize = 64;
    static constexpr int kReadTimeoutMs = 250;
    static constexpr int kRetryMs = 1000;
    static constexpr int64_t kBurstGapNs = 150'000'000;

    explicit GpsNmeaTimeReader(QuillmuxInstanceConfig* config);
    ~GpsNmeaTimeReader();
    GpsNmeaTimeReader(const GpsNmeaTimeReader&) = delete;
    GpsNmeaTimeReader& operator=(const GpsNmeaTimeReader&) = delete;

    // Restarts the estimators and the sequence check.
    void reset();
    // reset, then runs the reader thread (with the receive threads' priority
    // and the affinity mask). The reader must be stopped before it is
    // started again.
    void start();
    // Ends the thread (within one read time-out or retry pause) and closes
    // the device, restoring its line settings.
    void stop();
    bool running() const { return running_.load(); }

    // The parser on its own: `bytes` as one read that finished at `nowNs`.
    // The reader thread calls it; tests drive it directly.
    void feed(const uint8_t* bytes, size_t count, int64_t nowNs);

    // ---- published ----
    uint32_t nmeaSecond() const { return nmeaSecond_.load(std::memory_order_acquire); }
    std::array<NmeaStamp, kStampCount>& stamps() { return stamps_; }
    uint32_t stampHint = 0; // written by pulse registration only

    // For tests: the estimators.
    const SmoothedValue& secondLength() const { return secondLength_; }
    const SmoothedValue& clockRate() const { return clockRate_; }
    double stampTime() const { return stampTime_; }

private:
    struct OpenedAs {
        int32_t selection = 0;
        int32_t baudRate = 0;
        std::string name;
    };

    void readerLoop();
    bool openPort(OpenedAs& used);
    bool settingsChanged(const OpenedAs& used) const;
    void updateClockRate(int64_t nowNs);
    void parseSentence(int64_t nowNs);
    // Sleeps up to `ms`, returning early when stop() is called; false once stopped.
    bool pause(int ms);
    void report(const std::string& text);

    QuillmuxInstanceConfig* config_;
    std::atomic<bool> running_{false};
    SmoothedValue secondLength_{0.999, 0.001};
    SmoothedValue clockRate_{0.9999, 0.0001};
    SmoothedValue burstOffset_{0.999, 0.001};
    platform::SerialPort port_;
    bool resyncPending_ = true;
    std::atomic<uint32_t> nmeaSecond_{0};
    int64_t burstStart_ = 0;
    int64_t prevBurstStart_ = 0;
    double stampTime_ = 0.0;
    double timelineBase_ = 0.0;
    std::array<NmeaStamp, kStampCount> stamps_;
    uint32_t previousSecond_ = 0;

    // Parser state of the reader thread.
    static constexpr int kHeadLength = 6;
    static constexpr int kFieldCapacity = 63;
    bool inSentence_ = false;
    std::array<char, 64> head_{};
    int headLength_ = 0;
    int matchedType_ = -1;
    int lockedType_ = -1;
    bool typeLocked_ = false;
    std::array<char, kFieldCapacity + 1> fieldBuffer_{};
    int fieldLength_ = 0;
    uint32_t stampIndex_ = 0;
    int64_t lastDollarTime_ = 0;
    bool openFailureReported_ = false;

    std::thread thread_;
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
};

} // namespace audio_out
