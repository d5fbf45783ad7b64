/*
 * Turns serial bytes into a published second of day and a smoothed arrival time. The reader thread
 * opens the port, stamps each finished read with the steady clock and passes the bytes to feed(),
 * which cuts them at each "$" and collects the fields behind a known head. A collected sentence is
 * parsed when the next "$" arrives; parseSentence() first lets updateClockRate() advance the
 * predicted timeline, then publishes both values. A failed read or a changed setting leads back to
 * openPort(), which restarts the estimators.
 */
#include "audio_out/gps_nmea_time_reader.h"

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "status/instance_config.h"

namespace audio_out {

namespace {

// An entry's index is the type that feed() locks for a burst. Each entry must have exactly
// kHeadLength (6) characters, the length memcmp compares, and must name a sentence whose first
// field is the time, because parseSentence() reads no other field.
constexpr const char* kHeads[] = {"$GNGGA", "$GNRMC", "$GNZDA", "$GPGGA", "$GPRMC", "$GPZDA",
                                  "$GLGGA", "$GLRMC", "$GLZDA", "$GAGGA", "$GARMC", "$GAZDA"};

double seconds(int64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

} // namespace

GpsNmeaTimeReader::GpsNmeaTimeReader(QuillmuxInstanceConfig* config) : config_(config)
{
    reset();
}

GpsNmeaTimeReader::~GpsNmeaTimeReader()
{
    stop();
}

// Leaves the published second, the stamps and the parser's position in a sentence as they are.
// Since it writes the reader thread's plain fields, it must not be called from another thread
// while the reader runs; start() calls it before the thread exists.
void GpsNmeaTimeReader::reset()
{
    secondLength_.set(1.0);
    secondLength_.warmup = 5;
    clockRate_.clear();
    clockRate_.warmup = 5;
    burstOffset_.set(0.0);
    burstOffset_.warmup = 10;
    resyncPending_ = true;
    previousSecond_ = 0;
}

void GpsNmeaTimeReader::start()
{
    if (thread_.joinable())
        return; // still running: the owner stops before it starts again
    reset();
    running_.store(true);
    thread_ = std::thread([this] {
        config_->applyThreadPolicy(config_->threadPriorityHigh.load(std::memory_order_relaxed));
        readerLoop();
    });
}

void GpsNmeaTimeReader::stop()
{
    if (running_.exchange(false)) {
        {
            // Taking the mutex, even for nothing, keeps the notification from falling between
            // pause()'s test of running_ and its wait; without it that wake-up would be lost and
            // stop() would sit out the whole retry period.
            std::lock_guard lock(pauseMutex_);
        }
        pauseWake_.notify_all();
    }
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (const std::system_error& e) {
            config_->logger().log(QuillLogger::kWarning, "Failed to join thread: {}", e.what());
        }
    }
    // Closed only after the join, because the reader thread uses the port without a lock.
    port_.close();
}

bool GpsNmeaTimeReader::pause(int ms)
{
    std::unique_lock lock(pauseMutex_);
    pauseWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
    return running_.load();
}

void GpsNmeaTimeReader::report(const std::string& text)
{
    config_->statusMessages.addMessage(kStatusError, text);
    config_->logger().log(QuillLogger::kError, "{}", text);
}

bool GpsNmeaTimeReader::openPort(OpenedAs& used)
{
    port_.close();
    reset();
    // One report per call of openPort(): a missing device is retried every second, but only its
    // first failure is logged and shown.
    openFailureReported_ = false;
    while (running_.load()) {
        // Read again on each attempt, so a setting corrected while the device cannot be opened is
        // used by the next retry.
        used.selection = config_->qmuxGpsNmeaDeviceSelection.load();
        used.baudRate = config_->qmuxGpsNmeaDeviceBaudrate.load();
        used.name = config_->qmuxGpsNmeaDeviceName.get();
        const bool comPort = used.selection >= 0;
        const std::string path = comPort ? platform::comPortDevicePath(used.selection) : used.name;
        // The name as the user knows it: "COMn:" for a port number.
        const std::string shown = comPort ? "COM" + std::to_string(used.selection) + ":" : used.name;
        const int error = path.empty() ? ENOENT : port_.open(path, used.selection > 0, used.baudRate);
        if (error == 0) {
            config_->logger().log(QuillLogger::kInfo, "Successfully opened NMEA device {}",
                                  platform::printableName(shown));
            // A refused line speed does not fail the open: it is reported, and reading goes on at
            // the speed the device runs at.
            if (const int speedError = port_.lineSpeedError(); speedError != 0)
                report(fmt::format("NMEA device {} does not take {} baud (it runs at {} baud): error #{} ({})",
                                   platform::printableName(shown), used.baudRate, port_.lineSpeed(), speedError,
                                   platform::systemErrorText(speedError)));
            return true;
        }
        if (!openFailureReported_) {
            report(fmt::format("Failed to open NMEA device {}: error #{} ({})", platform::printableName(shown),
                               error, platform::systemErrorText(error)));
            openFailureReported_ = true;
        }
        pause(kRetryMs);
    }
    return false;
}

bool GpsNmeaTimeReader::settingsChanged(const OpenedAs& used) const
{
    const int32_t selection = config_->qmuxGpsNmeaDeviceSelection.load();
    if (selection != used.selection || config_->qmuxGpsNmeaDeviceBaudrate.load() != used.baudRate)
        return true;
    // The name counts only while no port number is selected; editing it otherwise does not reopen
    // the device.
    return selection < 0 && config_->qmuxGpsNmeaDeviceName.get() != used.name;
}

void GpsNmeaTimeReader::readerLoop()
{
    OpenedAs used;
    // The result needs no test: openPort() fails only once running_ is false, which also ends the
    // loop below.
    openPort(used);
    std::array<uint8_t, kReadSize> buffer{};
    while (running_.load()) {
        size_t got = 0;
        int error = 0;
        const auto status = port_.read(buffer.data(), buffer.size(), kReadTimeoutMs, got, error);
        // Taken right after the read, before any formatting or parsing can delay it; all bytes of
        // one read share this time.
        const int64_t now = platform::steadyClock().nowNs();
        const std::string shown = platform::printableName(
            used.selection >= 0 ? "COM" + std::to_string(used.selection) + ":" : used.name);
        if (status == platform::SerialPort::ReadStatus::endOfFile ||
            status == platform::SerialPort::ReadStatus::error) {
            if (status == platform::SerialPort::ReadStatus::endOfFile)
                report(fmt::format("Unexpected EOF for NMEA device {}", shown));
            else
                report(fmt::format("Error reading NMEA device {}: #{} ({})", shown, error,
                                   platform::systemErrorText(error)));
            // A device that ends at once (or is gone) must not spin the
            // thread through open, read, report: wait one retry period.
            port_.close();
            if (!pause(kRetryMs))
                break;
            openPort(used);
            continue;
        }
        if (status == platform::SerialPort::ReadStatus::data)
            feed(buffer.data(), got, now);
        // Also reached when a read times out, so a silent device does not hold up a change of
        // settings.
        if (settingsChanged(used))
            openPort(used);
    }
}

void GpsNmeaTimeReader::feed(const uint8_t* bytes, size_t count, int64_t nowNs)
{
    for (size_t i = 0; i < count; ++i) {
        const char ch = static_cast<char>(bytes[i]);
        if (inSentence_) {
            head_[static_cast<size_t>(headLength_)] = ch;
            if (headLength_ < 63)
                ++headLength_;
            if (headLength_ == kHeadLength) {
                for (int type = 0; type < static_cast<int>(std::size(kHeads)); ++type) {
                    if (std::memcmp(head_.data(), kHeads[type], kHeadLength) != 0)
                        continue;
                    // The first known head of a burst decides the type; heads of other types are
                    // then ignored until a new burst lifts the lock, so RMC after GGA does not
                    // publish the same second again.
                    if (!typeLocked_ || type == lockedType_) {
                        matchedType_ = type;
                        lockedType_ = type;
                        typeLocked_ = true;
                    }
                    break;
                }
                inSentence_ = false;
                headLength_ = 0;
            }
        } else if (ch == '$') {
            // The gap is measured between "$" characters, not between bytes. With 1 s between
            // bursts, sentences 50 ms apart stay in one burst and the next second's first "$"
            // starts a new one.
            if (nowNs - lastDollarTime_ > kBurstGapNs) {
                burstStart_ = nowNs;
                typeLocked_ = false;
            }
            lastDollarTime_ = nowNs;
            // Only a sentence whose head matched is parsed, checked against
            // the previous second and published; the others (GSV, GSA,
            // a second type in the same burst, garbage) leave no trace.
            if (fieldLength_ > 0)
                parseSentence(nowNs);
            inSentence_ = true;
            matchedType_ = -1;
            fieldLength_ = 0;
            head_[0] = '$';
            headLength_ = 1;
        } else if (matchedType_ >= 0) {
            fieldBuffer_[static_cast<size_t>(fieldLength_)] = ch;
            // The length stops at 62, so further characters overwrite that one slot and the
            // terminator still fits.
            if (fieldLength_ < kFieldCapacity - 1)
                ++fieldLength_;
        }
    }
}

void GpsNmeaTimeReader::parseSentence(int64_t nowNs)
{
    // Must come first: it sets the stampTime_ stored below. A resync requested further down
    // therefore takes effect with the next sentence.
    updateClockRate(nowNs);
    fieldBuffer_[static_cast<size_t>(fieldLength_)] = '\0';
    uint32_t v = 0;
    // fieldBuffer_[0] is the comma after the head; the digits stop at the
    // first non-digit (the "." of the seconds). Capped so garbage digits
    // cannot overflow.
    for (int k = 1; k < fieldLength_; ++k) {
        const char c = fieldBuffer_[static_cast<size_t>(k)];
        if (c < '0' || c > '9' || v > 100'000'000)
            break;
        // The largest v let through is 100,000,000, so the result is at most 1,000,000,009 and
        // fits in 32 bits.
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    // hhmmss to second of day: 123519 gives 12 * 3600 + 35 * 60 + 19 = 45319.
    const uint32_t second = ((v / 10'000) * 3600 + ((v / 100) % 100) * 60 + v % 100) % kSecondsPerDay;
    // A previous second of 0 means none yet, so the first sentence after reset() is not checked.
    // Adding a day before the modulo keeps the unsigned difference from wrapping at midnight.
    if (previousSecond_ != 0 && (second + kSecondsPerDay - previousSecond_) % kSecondsPerDay != 1) {
        config_->logger().log(QuillLogger::kWarning, "Unexpected GPS timestamp received, previous {}, new {}",
                              previousSecond_, second);
        resyncPending_ = true;
    }
    previousSecond_ = second;
    NmeaStamp& stamp = stamps_[stampIndex_];
    stamp.second.store(second, std::memory_order_relaxed);
    stamp.time.store(stampTime_, std::memory_order_relaxed);
    stamp.valid.store(true, std::memory_order_release);
    // The mask wraps over four stamps, so it must change together with kStampCount.
    stampIndex_ = (stampIndex_ + 1) & 3;
    nmeaSecond_.exchange(second, std::memory_order_acq_rel);
}

void GpsNmeaTimeReader::updateClockRate(int64_t nowNs)
{
    const double d = seconds(burstStart_ - prevBurstStart_);
    // Only intervals near one second feed the averages; a lost burst (d = 2) or a first burst with
    // no earlier one would distort the rate.
    if (d > 0.5 && d < 1.5) {
        secondLength_.add(d);
        clockRate_.add(secondLength_.mean());
    } else if (!resyncPending_) {
        config_->logger().log(QuillLogger::kWarning,
                              "System time offset detected, time difference is {} in NMEA time reader", d);
    }
    prevBurstStart_ = burstStart_;
    const double rate = clockRate_.mean();
    // No usable rate yet: stampTime_ keeps its value and the resync stays pending.
    if (rate <= 0.0)
        return;
    if (resyncPending_) {
        resyncPending_ = false;
        // Set one period back, so the step below lands on now: at 100.0 s with a rate of 1.0 the
        // base is 99.0 and t is 100.0.
        timelineBase_ = seconds(nowNs) - rate;
    }
    const double t = timelineBase_ + rate;
    const double error = seconds(burstStart_) - t;
    // The prediction uses the mean offset of earlier bursts; this burst's own error is added
    // afterwards, so one late burst shifts later stamps only by its share of the average.
    stampTime_ = t + burstOffset_.mean();
    burstOffset_.add(error);
    timelineBase_ = t;
}

} // namespace audio_out
