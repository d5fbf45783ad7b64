#include "audio_out/gps_synced_soundcard_output.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "status/instance_config.h"

namespace audio_out {

namespace {

constexpr double kCoarseLimit = 1.01;
constexpr double kCatchUpLimit = 1.005;
constexpr double kCentreLimit = 1.0 / 950.0;

const char* text(bool value)
{
    return value ? "true" : "false";
}

} // namespace

GpsSyncedSoundcardOutput::GpsSyncedSoundcardOutput(AudioCallbackProvider* stream,
                                                   std::shared_ptr<player::QuillmuxPlayer> player,
                                                   TRP::StreamStampRing* stamps, QuillmuxInstanceConfig* config,
                                                   int32_t speedWindow)
    : MPXSoundcardOutput(stream, config), player_(std::move(player)), stamps_(stamps), nmeaReader_(config),
      registration_(stream->sampleRate, config->logger(), nmeaReader_, state_), detector_(stream->sampleRate),
      loopback_(stream->sampleRate), speedCounter_(speedWindow),
      speedMonitor_(stream->sampleRate, config, &stream->reports()),
      alignedTables_(std::make_unique<ResampleTables>()),
      alignedResampler_(std::make_unique<Resample>(*alignedTables_)),
      reference_(std::make_unique<float[]>(LoopbackDelayMeter::kReferenceLength))
{
    // The aligned read gets the same filter length as the speed-corrected
    // read: a half length of 0 would make it a one-tap (nearest sample)
    // interpolator.
    alignedResampler_->design(DriftResampler::kDefaultTaps);
    for (int32_t n = 0; n < LoopbackDelayMeter::kReferenceLength; ++n)
        reference_[static_cast<size_t>(n)] = LoopbackDelayMeter::referenceSample(n);
    if (player_) {
        // The output aligns by the stream's timestamps itself; the buffer
        // must not re-centre its reader behind its back.
        player_->outputBuffer().setLevelMonitoring(false);
        player_->setCallbackReports(&stream->reports());
    }
}

GpsSyncedSoundcardOutput::~GpsSyncedSoundcardOutput()
{
    GpsSyncedSoundcardOutput::stop();
    if (player_)
        player_->setCallbackReports(nullptr);
}

int32_t GpsSyncedSoundcardOutput::loopbackChannel() const
{
    return config_->qmuxGpsMeasureReferenceDelay.load(std::memory_order_relaxed) > 0 ? kLoopbackChannel : -1;
}

void GpsSyncedSoundcardOutput::start()
{
    resetForStart();
    nmeaReader_.start();
    MPXSoundcardOutput::start();
}

void GpsSyncedSoundcardOutput::resetForStart()
{
    registration_.start();
    framesPlayed_ = 0;
    noLockReported_ = false;
    detector_.start();
    const bool levelOk = state_.pulseLevelOk;
    state_ = GpsSyncState{};
    state_.pulseLevelOk = levelOk;
    loopback_.start(state_);
    referencePos_ = 0;
    alignedSpeed_ = 1.0;
    coarseMinSpeed_ = 1.0;
    coarseMaxSpeed_ = 1.0;
    framesSinceStamp_ = 0;
    framesWithStamps_ = 0;
}

void GpsSyncedSoundcardOutput::stop()
{
    nmeaReader_.stop();
    MPXSoundcardOutput::stop();
}

int64_t GpsSyncedSoundcardOutput::process(const float* input, float* output, unsigned long frames)
{
    // The chain starts the stream before the output: until start() has set
    // every start value (and then the running flag), the card plays silence
    // and the callback leaves the state alone.
    if (!running.load(std::memory_order_acquire)) {
        if (output != nullptr)
            std::fill_n(output, static_cast<size_t>(frames) * static_cast<size_t>(std::max(1, stream_->channels)),
                        0.0f);
        return -1;
    }
    const bool first = stream_->isFirstCallback.load();
    const bool hiccup = stream_->hasHadHickup.load();
    if (first || hiccup) {
        config_->logger().log(QuillLogger::kDebug,
                              "Resetting soundcard speed counter (isFirstCallback: {}, hasHadHickup: {})", first,
                              hiccup);
        speedCounter_.reset();
    }
    speedCounter_.update(static_cast<double>(frames) / static_cast<double>(stream_->sampleRate),
                         stream_->callbackTime.load());
    const int32_t channels = std::max(1, stream_->channels);
    if (output != nullptr)
        std::fill_n(output, static_cast<size_t>(frames) * static_cast<size_t>(channels), 0.0f);

    loopback_.process(input, frames, stream_->channels, loopbackChannel(), state_);
    detector_.process(input, frames, stream_->channels, kPulseChannel, framesPlayed_, registration_, state_,
                      config_->logger());
    if (output != nullptr && frames > 0) {
        syncStep(output, frames);
        applyOutputCorrections(output, static_cast<unsigned>(frames));
    }
    reportLock();
    state_.latestNmeaSecond = nmeaReader_.nmeaSecond();
    config_->gpsSyncState.store(state_);
    framesPlayed_ += frames;
    return -1;
}

void GpsSyncedSoundcardOutput::reportLock()
{
    if (state_.lockState == 1) {
        if (noLockReported_) {
            stream_->reports().pushStatus(CallbackReport::ReplaceStatus, kStatusInfo, kLockMessageKey,
                                          "Acquired GPS lock");
            config_->logger().log(QuillLogger::kInfo, "Acquired GPS lock");
            noLockReported_ = false;
        }
        return;
    }
    static constexpr const char* kNoLock = "No GPS lock. NMEA: {}, pulses: {}, pulses are reliable: {}, pulses "
                                           "match nmea data: {}, pulse level: {}, stream has gps: {}";
    const GpsSyncState& s = state_;
    // The status message is refreshed about once a second (each refresh
    // renews its time); the callback queue is not flooded with one per block.
    const uint64_t second = framesPlayed_ / stream_->sampleRate;
    const bool refresh = !noLockReported_ || second != lastNoLockRefresh_;
    lastNoLockRefresh_ = second;
    if (refresh)
        stream_->reports().pushStatus(CallbackReport::ReplaceStatus, kStatusWarning, kLockMessageKey,
                                      fmt::runtime(kNoLock), text(s.hasNmea), text(s.hasPulses),
                                      text(s.hasPulses && s.pulsesReliable), text(s.pulsesMatchNmea),
                                      text(s.pulseLevelOk), text(s.streamHasGps));
    if (!noLockReported_)
        config_->logger().log(QuillLogger::kWarning, fmt::runtime(kNoLock), text(s.hasNmea), text(s.hasPulses),
                              text(s.hasPulses && s.pulsesReliable), text(s.pulsesMatchNmea),
                              text(s.pulseLevelOk), text(s.streamHasGps));
    noLockReported_ = true;
}

PulseRecord GpsSyncedSoundcardOutput::pulseAfterLastPlayed(double perSecond) const
{
    // One measured second on, the fraction carried forward.
    const double p = perSecond + lastPlayedPulse_.fraction;
    PulseRecord next{lastPlayedPulse_.position, p, (lastPlayedPulse_.nmeaSecond + 1) % kSecondsPerDay, true, false};
    if (p >= 1.0) {
        const auto n = static_cast<int64_t>(p);
        next.position += n;
        next.fraction = p - static_cast<double>(n);
    }
    return next;
}

bool GpsSyncedSoundcardOutput::awaitingNextPulse(const PulseRecord& expected, int64_t target,
                                                 unsigned long frames) const
{
    // With a decoder delay below a second a pulse's target comes before the
    // next pulse has been found, and the ring stays empty until then. That
    // is a wait, not a missing pulse, as long as real pulses are arriving,
    // the expected one lies within the coming second of input and has not
    // passed the detector's reach by more than an interval may stray, and
    // its own target is still to come. A pulse that is any later would be
    // unreliable anyway: then the pulse is made up as for a missing one.
    if (!state_.hasPulses)
        return false;
    const double scanned = static_cast<double>(framesPlayed_ + frames);
    const double lead = static_cast<double>(expected.position) + expected.fraction - scanned;
    const double perSecond = registration_.samplesPerGpsSecond();
    const double reach = PulseDetector::kLookAhead + registration_.intervalTolerance();
    const bool targetAhead = static_cast<double>(target - static_cast<int64_t>(framesPlayed_)) + expected.fraction >=
                             static_cast<double>(frames);
    return lead <= perSecond && lead > -reach && targetAhead;
}

void GpsSyncedSoundcardOutput::syncStep(float* output, unsigned long frames)
{
    auto& ring = registration_.ring;
    PulseRecord current = ring[registration_.readIndex];
    const double perSecond = registration_.samplesPerGpsSecond();
    const double delay = (static_cast<double>(config_->qmuxDecoderDelay.load(std::memory_order_relaxed)) +
                          static_cast<double>(appliedGpsPreciseDelay_)) *
                             perSecond -
                         loopback_.measuredDelay();
    const double wholeDelay = std::trunc(delay);
    const double partDelay = delay - wholeDelay;

    bool awaiting = false;
    if (!current.valid) {
        const bool anyQueued = std::any_of(ring.begin(), ring.end(), [](const PulseRecord& r) { return r.valid; });
        const bool followsPlayed = !anyQueued && perSecond > 0.0 && lastPlayedPulse_.valid;
        const PulseRecord next = followsPlayed ? pulseAfterLastPlayed(perSecond) : PulseRecord{};
        awaiting = followsPlayed &&
                   awaitingNextPulse(next, next.position + static_cast<int64_t>(wholeDelay), frames);
        if (awaiting) {
            // The expected pulse stands in until it is registered. It is not
            // entered in the ring, so the pulses' flags and reliability stay.
            current = next;
        } else {
            state_.hasPulses = false;
            state_.pulsesMatchNmea = false;
            state_.lockState = 0;
            if (followsPlayed) {
                registration_.registerPulse(next.position, next.fraction, true);
                current = ring[registration_.readIndex];
                config_->logger().log(QuillLogger::kDebug, "Made up a pulse");
            }
        }
    }

    const int64_t target = current.position + static_cast<int64_t>(wholeDelay);
    const int64_t played = static_cast<int64_t>(framesPlayed_);
    const double targetOffset = (current.fraction + partDelay) + static_cast<double>(target - played);

    const auto n = static_cast<uint32_t>(frames);
    if (!readAligned(output, n, current.nmeaSecond, targetOffset))
        readResampled(output, n);

    const int32_t channels = stream_->channels;
    if (channels >= 2) {
        for (unsigned long k = frames; k-- > 0;) {
            const float mono = output[k];
            float* frame = output + k * static_cast<unsigned long>(channels);
            frame[channels - 2] = mono;
            frame[channels - 1] = mono;
        }
        if (loopbackChannel() >= 0) {
            for (unsigned long k = 0; k < frames; ++k) {
                output[k * static_cast<unsigned long>(channels) + 1] = reference_[static_cast<size_t>(referencePos_)];
                referencePos_ = (referencePos_ + 1) & (LoopbackDelayMeter::kReferenceLength - 1);
            }
        }
    }

    // While awaiting the next pulse the read index stays on the empty slot
    // that pulse will be written to, so it becomes current at once.
    if (awaiting)
        return;
    PulseRecord& slot = ring[registration_.readIndex];
    bool retire = true;
    if (current.valid && target >= played) {
        if (static_cast<double>(target - played) + current.fraction < static_cast<double>(frames))
            lastPlayedPulse_ = current;
        else
            retire = false;
    }
    if (retire) {
        slot = PulseRecord{};
        registration_.readIndex = (registration_.readIndex + 1) & (PulseRegistration::kRingSize - 1);
    }
}

int32_t GpsSyncedSoundcardOutput::boundedCount(int64_t count, const Resample& resample)
{
    // Never more than the scratch holds, never negative (the player takes
    // the count unsigned), never so much that the write would reach frames
    // the interpolator still reads.
    const double ahead = static_cast<double>(resample.writePos()) - resample.readPos();
    const int32_t buffered = static_cast<int32_t>(std::ceil(ahead < 0.0 ? ahead + Resample::kRingFrames : ahead));
    const int64_t room = Resample::kRingFrames - 1 - resample.halfLength() - buffered;
    const int64_t limit = std::clamp<int64_t>(room, 0, kScratchSamples);
    if (count < 0 || count > limit) {
        ++boundedReads_;
        return static_cast<int32_t>(std::clamp<int64_t>(count, 0, limit));
    }
    return static_cast<int32_t>(count);
}

double GpsSyncedSoundcardOutput::requiredSpeed(double targetOffset, double z, double centre, double untilNext)
{
    // The speed is held until the next estimate. Closing the whole gap by
    // the target is right when the next estimate comes only once the target
    // has passed. With a decoder delay below a second plus the stamps'
    // latency it comes a second after this one instead, and a speed that
    // closes the gap by a nearer target overshoots for the rest of that
    // second: by more than the gap itself at half a second or less, so the
    // speed would swing from one band edge to the other. Then the gap is
    // spread over the time until the next estimate: the speed that, held
    // until then and followed by the card's own, lands the stamped instant
    // on its target. It lies between the centre and the first choice.
    if (!(targetOffset < untilNext) || !(z > 0.0))
        return targetOffset / z;
    const double gap = targetOffset - centre * z;
    return centre * untilNext / (untilNext - gap);
}

bool GpsSyncedSoundcardOutput::readAligned(float* out, uint32_t frames, uint32_t pulseSecond, double targetOffset)
{
    const uint32_t r = stream_->sampleRate;
    if (stamps_ == nullptr || !player_) {
        state_.streamHasGps = false;
        state_.lockState = 0;
        return false;
    }
    TRP::StreamStampRing& stamps = *stamps_;
    state_.latestStreamGpsSecond = stamps.latestSecond.load(std::memory_order_relaxed);

    bool advanced = false;
    uint32_t k = framesSinceStamp_ + frames;
    int32_t index = stamps.readIndex.load(std::memory_order_relaxed);
    // One consistent copy of each stamp looked at: the intake may rewrite
    // the slot while this callback runs.
    TRP::StreamStampValues stamp;
    bool stampValid = stamps.stamps[static_cast<size_t>(index)].load(stamp);
    // Seconds of day compare on their circle, so the pulses of a new day
    // pass the last stamps of the old one. A slot that holds no valid stamp
    // (before the first, or being rewritten) is passed as soon as the next
    // one is valid.
    while (!stampValid || secondOfDayDistance(stamp.secondOfDay, pulseSecond) > 0) {
        const int32_t next = (index + 1) % TRP::StreamStampRing::kSize;
        TRP::StreamStampValues following;
        if (!stamps.stamps[static_cast<size_t>(next)].load(following))
            break;
        stamps.stamps[static_cast<size_t>(index)].valid.store(false, std::memory_order_relaxed);
        index = next;
        stamp = following;
        stampValid = true;
        stamps.readIndex.store(index, std::memory_order_relaxed);
        state_.streamHasGps = true;
        advanced = true;
        k = 0;
    }
    framesSinceStamp_ = k;
    if (!stampValid || framesSinceStamp_ >= 2 * r) {
        state_.streamHasGps = false;
        framesWithStamps_ = 0;
        state_.lockState = 0;
        return false;
    }
    framesWithStamps_ += frames;

    const double measured = registration_.samplesPerGpsSecond();
    if (measured == 0.0 || !state_.pulsesReliable || !state_.pulsesMatchNmea) {
        state_.lockState = 0;
        return false;
    }

    Resample& resample = *alignedResampler_;
    const int64_t slotTimestamp = player_->outputBuffer().timestampAtReadPosition();
    if (advanced && slotTimestamp != player::MpxOutputBuffer::kEmpty) {
        state_.streamGpsSecond = stamp.secondOfDay;
        const double a = static_cast<double>(resample.writePos()) + Resample::kRingFrames - resample.readPos();
        const double buffered = a - Resample::kRingFrames * std::trunc(a / Resample::kRingFrames);
        // Stream timestamps are 32-bit counters: their distance is taken on
        // that circle, so a stamp just past the wrap is not 2^32 away.
        const int32_t distance = static_cast<int32_t>(static_cast<uint32_t>(stamp.streamPosition) -
                                                      static_cast<uint32_t>(slotTimestamp));
        // The interpolator plays the ring frame at its read position (its
        // taps are centred there), so every frame buffered ahead of it is
        // still to be played before the stamped one.
        const double z = static_cast<double>(distance) + stamp.offset + buffered;
        // The speed at which the card keeps time: it plays R frames per GPS
        // second against the nominal r, so a locked output runs at R / r.
        double centre = measured / static_cast<double>(r);
        if (centre > 1.0 + kCentreLimit)
            centre = 1.0 + kCentreLimit;
        if (!(centre > 1.0 - kCentreLimit))
            centre = 1.0 - kCentreLimit;
        // The next stamp comes a measured second after this one; it is
        // taken up in the first callback from then on, no sooner than one
        // callback short of that second.
        const double s = requiredSpeed(targetOffset, z, centre, measured - static_cast<double>(frames));
        const double b = kLockBand;
        double v;
        if (s > 1.0 / kCoarseLimit && s < kCoarseLimit) {
            coarseMinSpeed_ = (coarseMinSpeed_ + 1.0) / 2.0;
            coarseMaxSpeed_ = (coarseMaxSpeed_ + 1.0) / 2.0;
            double f = s;
            if (f > centre + b)
                f = centre + b;
            if (f <= centre - b)
                f = centre - b;
            if (centre - b < f && f < centre + b) {
                state_.lockState = 1;
                v = f;
                state_.secondsRemaining = 0;
            } else {
                double g = s;
                const double upper = std::max(centre + b, coarseMaxSpeed_);
                const double lower = std::min(centre - b, coarseMinSpeed_);
                if (g > upper)
                    g = upper;
                if (!(g > lower))
                    g = lower;
                state_.lockState = g == f ? 4 : 3;
                v = g == f ? f : g;
            }
        } else {
            if (s < 1.0 / kCoarseLimit)
                coarseMinSpeed_ = 1.0 / kCatchUpLimit;
            if (s > kCoarseLimit)
                coarseMaxSpeed_ = kCatchUpLimit;
            v = s;
            if (v > kCatchUpLimit)
                v = kCatchUpLimit;
            if (!(v > 1.0 / kCatchUpLimit))
                v = 1.0 / kCatchUpLimit;
            state_.lockState = 2;
        }
        if (state_.lockState != 1) {
            // Seconds to close the gap at speed v; 0 when v does not move
            // it, held to the 32-bit range when the gap is huge.
            const double rate = std::fabs(1.0 - v) * measured;
            const double secs = rate > 0.0 ? std::round(std::fabs(targetOffset - z) / rate) : 0.0;
            state_.secondsRemaining =
                std::isfinite(secs) ? static_cast<int32_t>(std::min(
                                          secs, static_cast<double>(std::numeric_limits<int32_t>::max())))
                                    : std::numeric_limits<int32_t>::max();
        }
        const float precise = config_->qmuxDecoderGpsPreciseDelay.load(std::memory_order_relaxed);
        if (!(precise == appliedGpsPreciseDelay_)) {
            const float shift = static_cast<float>(r) * (precise - appliedGpsPreciseDelay_);
            v = v + static_cast<double>(shift) / z;
            appliedGpsPreciseDelay_ = precise;
        }
        alignedSpeed_ = v;
        state_.speedRatio = static_cast<float>(v);
        state_.syncDelay = static_cast<float>(player_->outputBufferFill()) / 192000.0f;
    } else if (advanced) {
        alignedSpeed_ = 1.0;
    }

    if (framesWithStamps_ < 2 * r) {
        state_.lockState = 0;
        return false;
    }

    resample.setRates(static_cast<float>(r), static_cast<float>(static_cast<double>(r) * alignedSpeed_));
    const double step = static_cast<double>(resample.step());
    double u = static_cast<double>(resample.writePos()) - resample.readPos() - resample.halfLength();
    if (u < -16384.0)
        u += 32768.0;
    if (u > 16384.0)
        u -= 32768.0;
    const double wanted = std::trunc((static_cast<double>(frames) - u / step) * step + 1.5);
    const int32_t count = boundedCount(static_cast<int64_t>(std::clamp(wanted, -1e9, 1e9)), resample);
    player_->readSamples(readScratch_.data(), static_cast<uint32_t>(count));
    resample.write(readScratch_.data(), count, 1);
    for (uint32_t i = 0; i < frames; ++i)
        resample.interpolate(out + i, 1);
    return true;
}

void GpsSyncedSoundcardOutput::readResampled(float* out, uint32_t frames)
{
    if (frames == 0 || !player_)
        return;
    Resample& resample = speedMonitor_.driftResampler().resample();
    uint32_t done = 0;
    while (done < frames) {
        const int32_t m = static_cast<int32_t>(std::min<uint32_t>(frames - done, kChunkFrames));
        const double incoming = player_->incomingSpeed.load();
        const double card = speedCounter_.currentSpeed();
        const uint32_t fill = player_->outputBufferFill();
        const uint32_t capacity = player_->outputBuffer().capacity();
        const int32_t wanted = speedMonitor_.process(fill, capacity, static_cast<int32_t>(frames), incoming, card,
                                                     lastReadHadStream_);
        const int32_t n = boundedCount(wanted, resample);
        const int64_t r = player_->readSamples(readScratch_.data(), static_cast<uint32_t>(n));
        lastReadHadStream_ = r >= 0;
        resample.write(readScratch_.data(), n, 1);
        resample.read(readScratch_.data(), m, 1);
        std::copy_n(readScratch_.data(), m, out + done);
        done += static_cast<uint32_t>(m);
    }
}

} // namespace audio_out
