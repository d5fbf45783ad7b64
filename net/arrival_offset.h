#pragma once
// Where a stream's timestamps stand against the local clock: a packet's
// timestamp minus its arrival time in samples, on the 2^32 circle. A
// stream's own packets keep it within network jitter; a copy sent with a
// forged timestamp ahead of its stream stands ahead by as much as it was
// forged, and would play in the stream's place once the stream gets there.
//
// The reference is the median of the last kHistory offsets noted, so the
// odd copy that slips in, early or late, cannot move it while the stream's
// own packets are most of what is noted. Where only the stream's own
// packets are noted, a stream sent faster than real time (its offsets
// climbing) is not judged, and the newer half's median is the reference. It holds for what arrived within
// kStaleNs of the last packet noted: a stream that stopped says nothing
// about one that comes after it (an encoder restarted a little ahead).
// forget() starts afresh (the stream position moved).
//
// Not thread-safe: one owner thread. Nothing is allocated.
#include <algorithm>
#include <array>
#include <cstdint>

#include "status/network_reach.h"

namespace Networking {

class ArrivalOffset {
public:
    static constexpr double kEarlySeconds = 0.2;
    static constexpr int64_t kStaleNs = 500'000'000;
    static constexpr size_t kHistory = 31;

    // Whether a stream sent faster than real time is judged. Only where
    // nothing but the stream's own packets is noted (packets that decode the
    // moment they come) can a climbing offset be told from early copies; a
    // judge that may note the odd copy judges every stream.
    enum class Judging { EveryStream, OnlyRealTimeStreams };

    explicit ArrivalOffset(Judging judging = Judging::EveryStream) : judging_(judging) {}

    static uint32_t of(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate)
    {
        const double samples = static_cast<double>(arrivalNs) * 1e-9 * static_cast<double>(sampleRate);
        return static_cast<uint32_t>(timestamp - static_cast<uint64_t>(static_cast<int64_t>(samples)));
    }

    // A packet or block of the stream itself.
    void note(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate)
    {
        if (arrivalNs <= 0)
            return;
        history_[next_] = of(timestamp, arrivalNs, sampleRate);
        next_ = (next_ + 1) % kHistory;
        count_ = std::min(count_ + 1, kHistory);
        lastNoteNs_ = std::max(lastNoteNs_, arrivalNs);
        referenceKnown_ = false;
    }

    // How far ahead of the reference a copy may come and still be taken for
    // the stream's own, at this decoder delay: kEarlySeconds beyond the
    // spread of the offsets noted lately. A network that holds packets back
    // by up to half the delay spreads the stream's own that much, and the
    // reference leans towards the late ones where only packets that decode
    // the moment they come are noted (those came after their
    // predecessors): its earliest packets come up to that spread ahead of
    // it. A copy sent beside a stream that keeps its pace cannot widen the
    // spread, so there the allowance stays kEarlySeconds. Never more than
    // most of the delay.
    double earlyAllowance(double decoderDelaySeconds, uint32_t sampleRate) const
    {
        const double most = std::max(kEarlySeconds, 0.6 * decoderDelaySeconds);
        return std::min(kEarlySeconds + spreadSeconds(sampleRate), most);
    }

    // How far ahead of the reference the stream's own packets come: the
    // spread of the offsets noted lately and kPaceSlackSeconds more, never
    // more than the early allowance. A copy that came further ahead came
    // before its pace: the stream's own copy of its place, or recovery's
    // rebuild of it, is still to come, and goes first (a copy forged within
    // the early allowance, or one a network duplicated, would otherwise
    // take the place of the stream's own).
    static constexpr double kPaceSlackSeconds = ::kPaceSlackSeconds;
    double paceAllowance(double decoderDelaySeconds, uint32_t sampleRate) const
    {
        return std::min(kPaceSlackSeconds + 2.0 * spreadSeconds(sampleRate),
                        earlyAllowance(decoderDelaySeconds, sampleRate));
    }

    // Whether it came more than allowanceSeconds ahead of the stream (never
    // while nothing is known, nor without an arrival time, nor when it
    // arrived more than kStaleNs after the last packet noted).
    bool early(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate, double allowanceSeconds) const
    {
        int32_t ahead = 0;
        return aheadOfReference(timestamp, arrivalNs, sampleRate, ahead)
            && ahead > static_cast<int32_t>(allowanceSeconds * sampleRate);
    }

    // How far, in samples either way, it came off the stream's pace (0
    // where nothing is judged, as early()): of two copies of one packet the
    // stream's own keeps to its pace, and a copy sent beside it rarely does.
    uint32_t offPace(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate) const
    {
        int32_t ahead = 0;
        if (!aheadOfReference(timestamp, arrivalNs, sampleRate, ahead))
            return 0;
        return ahead < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(ahead)) : static_cast<uint32_t>(ahead);
    }

    // When a packet at `timestamp` comes on the stream's pace (the
    // reference): by the last pace known, however long ago its packets were
    // noted (a line that waits at a lost place notes nothing meanwhile); 0
    // where none is known.
    int64_t arrivalOnPace(uint64_t timestamp, uint32_t sampleRate) const
    {
        int32_t ahead = 0;
        if (sampleRate == 0 || !aheadOfReference(timestamp, lastNoteNs_, sampleRate, ahead))
            return 0;
        return lastNoteNs_ + static_cast<int64_t>(static_cast<double>(ahead) * 1e9 / static_cast<double>(sampleRate));
    }

    // How far, in samples, it came ahead of the stream's pace (behind it:
    // negative); false where nothing is judged (as early()), or with
    // `evenStale`, by the last pace known however long ago it was noted.
    bool aheadBy(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate, int32_t& ahead,
                 bool evenStale = false) const
    {
        return aheadOfReference(timestamp, arrivalNs, sampleRate, ahead, evenStale);
    }

    // Whether a packet at `timestamp` that arrived at arrivalNs is judged
    // against the stream's pace (as early() and offPace() judge it).
    bool judged(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate) const
    {
        int32_t ahead = 0;
        return aheadOfReference(timestamp, arrivalNs, sampleRate, ahead);
    }

    // Whether a packet that arrived at arrivalNs is judged at all (some
    // offsets are noted, and it came no later than kStaleNs after the last).
    bool judges(int64_t arrivalNs) const
    {
        return count_ > 0 && arrivalNs > 0 && arrivalNs - lastNoteNs_ <= kStaleNs;
    }
    // How many offsets are noted (up to kHistory).
    size_t noted() const { return count_; }

    void forget()
    {
        count_ = 0;
        next_ = 0;
        lastNoteNs_ = 0;
        referenceKnown_ = false;
    }

    // The median of n values, which it reorders (on the line, as taken
    // relative to one offset).
    static int32_t medianOf(int32_t* values, size_t n)
    {
        std::nth_element(values, values + n / 2, values + n);
        return values[n / 2];
    }

private:
    // How far, in samples, a packet at `timestamp` that arrived at
    // arrivalNs came ahead of the reference (behind it: negative); false
    // where it is not judged (as early() and offPace()).
    bool aheadOfReference(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate, int32_t& ahead,
                          bool evenStale = false) const
    {
        if (count_ == 0 || arrivalNs <= 0 || (arrivalNs - lastNoteNs_ > kStaleNs && !evenStale))
            return false;
        // Worked out once a note: every datagram asks, copies sent beside
        // the stream as often as they come.
        if (!referenceKnown_ || referenceRate_ != sampleRate) {
            // Offsets relative to the newest, oldest first, so medians are
            // taken on a line rather than on the circle.
            const uint32_t base = history_[(next_ + kHistory - 1) % kHistory];
            std::array<int32_t, kHistory> relative{};
            const size_t first = count_ < kHistory ? 0 : next_;
            for (size_t i = 0; i < count_; ++i)
                relative[i] = static_cast<int32_t>(history_[(first + i) % kHistory] - base);
            const size_t half = count_ / 2;
            const auto allowance = static_cast<int32_t>(kEarlySeconds * sampleRate);
            int32_t reference = medianOf(relative.data(), count_);
            catchingUp_ = false;
            if (judging_ == Judging::OnlyRealTimeStreams) {
                // A stream whose own packets run ahead of the local clock (a
                // sender catching up) cannot be told from copies that came
                // early.
                reference = medianOf(relative.data() + half, count_ - half);
                catchingUp_ = half > 0 && reference - medianOf(relative.data(), half) > allowance / 2;
            }
            reference_ = base + static_cast<uint32_t>(reference);
            referenceRate_ = sampleRate;
            referenceKnown_ = true;
        }
        if (catchingUp_)
            return false;
        ahead = static_cast<int32_t>(of(timestamp, arrivalNs, sampleRate) - reference_);
        return true;
    }

    // The spread of the offsets noted lately, in seconds (0 while fewer
    // than two are noted).
    double spreadSeconds(uint32_t sampleRate) const
    {
        if (count_ < 2 || sampleRate == 0)
            return 0.0;
        const uint32_t base = history_[(next_ + kHistory - 1) % kHistory];
        int32_t low = 0;
        int32_t high = 0;
        for (size_t i = 0; i < count_; ++i) {
            const auto relative = static_cast<int32_t>(history_[i] - base);
            low = std::min(low, relative);
            high = std::max(high, relative);
        }
        return static_cast<double>(high - low) / static_cast<double>(sampleRate);
    }

    Judging judging_;
    std::array<uint32_t, kHistory> history_{};
    size_t next_ = 0;
    size_t count_ = 0;
    int64_t lastNoteNs_ = 0;
    // The reference (an offset), and whether the stream catches up, as of
    // the last note.
    mutable bool referenceKnown_ = false;
    mutable bool catchingUp_ = false;
    mutable uint32_t reference_ = 0;
    mutable uint32_t referenceRate_ = 0;
};

} // namespace Networking
