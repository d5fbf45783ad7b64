#pragma once
// How early the stream's own packets come: the earliest arrivals, against
// their timestamps, of the copies its lines decoded lately, whenever they
// decoded (a packet the network sent ahead of its predecessors waits, and
// decodes when they came). The pace reference (ArrivalOffset) learns only
// from packets that decode the moment they come, which under heavy jitter
// are the late ones; a copy forged a few hundred milliseconds ahead may
// then stand no further ahead of that reference than the stream's own
// early packets, though it comes well before the earliest of them.
//
// The edge is the kRank-th earliest of the last kHistory offsets noted: a
// few copies that came ahead and decoded as the last resort (forged ones
// among them) do not move it, while a network that now delivers earlier
// than before moves it after kRank such packets. It holds for what arrived
// within kStaleNs of the last note: after a pause the stream starts afresh.
// A sender catching up (its packets coming ever earlier against their
// timestamps, the newer half of the notes well before the older half) is
// not judged: while its line waits at a lost place, its own packets after
// it would come before an edge that no longer moves.
//
// Not thread-safe: one owner thread. Nothing is allocated.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

#include "net/arrival_offset.h"

namespace Networking {

class EarliestArrivals {
public:
    static constexpr size_t kHistory = 128;
    static constexpr size_t kRank = 4;
    // Fewer notes say too little of how early the network delivers.
    static constexpr size_t kMinNotes = 32;
    static constexpr int64_t kStaleNs = ArrivalOffset::kStaleNs;
    // How much before the edge a packet may come and still pass for the
    // stream's own: the odd own packet earlier than the kRank-th earliest
    // of the last kHistory, and a network that shortens its delay a little.
    // Among n notes spread over w, the kRank-th earliest stands about
    // kRank / n of w after the earliest; twice that is allowed besides, so
    // that while few are noted under heavy jitter the stream's own earliest
    // packets still pass.
    static constexpr double kMarginSeconds = 0.1;

    // A copy the stream decoded, with the time it came.
    void note(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate)
    {
        if (arrivalNs <= 0)
            return;
        if (count_ > 0 && arrivalNs - lastNoteNs_ > kStaleNs)
            forget();
        history_[next_] = ArrivalOffset::of(timestamp, arrivalNs, sampleRate);
        next_ = (next_ + 1) % kHistory;
        count_ = std::min(count_ + 1, kHistory);
        lastNoteNs_ = std::max(lastNoteNs_, arrivalNs);
        bandKnown_ = false;
    }

    // Whether a packet came more than its margin before the stream's own
    // earliest lately (never while fewer than kMinNotes are noted, nor
    // more than kStaleNs after the last, nor while the stream catches up).
    bool before(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate) const
    {
        if (count_ < kMinNotes || arrivalNs <= 0 || arrivalNs - lastNoteNs_ > kStaleNs)
            return false;
        std::array<int32_t, kHistory> relative{};
        const uint32_t base = relativeOffsets(relative);
        const auto [lowest, highest] = std::minmax_element(relative.begin(), relative.begin() + count_);
        const double spread = static_cast<double>(*highest - *lowest);
        const double fixedMargin = kMarginSeconds * sampleRate;
        const size_t half = count_ / 2;
        const int32_t olderMedian = ArrivalOffset::medianOf(relative.data(), half);
        if (ArrivalOffset::medianOf(relative.data() + half, count_ - half) - olderMedian > fixedMargin)
            return false;
        const auto margin = static_cast<int32_t>(fixedMargin + 2.0 * spread * kRank / static_cast<double>(count_));
        std::nth_element(relative.begin(), relative.begin() + (kRank - 1), relative.begin() + count_,
                         std::greater<>());
        const int32_t edge = relative[kRank - 1];
        const auto ahead = static_cast<int32_t>(ArrivalOffset::of(timestamp, arrivalNs, sampleRate)
                                                - (base + static_cast<uint32_t>(edge)));
        return ahead > margin;
    }

    // How far (samples) a packet came ahead of the edge, by the notes kept
    // however long ago (behind it: negative); false while fewer than
    // kMinNotes are noted.
    bool aheadOfEdge(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate, int32_t& ahead) const
    {
        int32_t late = 0;
        int32_t latest = 0;
        if (!lateness(timestamp, arrivalNs, sampleRate, late, latest))
            return false;
        ahead = -late;
        return true;
    }

    // How much later than the edge a packet came (samples; earlier:
    // negative), and how late the stream's own copies come: the kRank-th
    // latest noted, against the same edge. By the notes kept however long
    // ago; false while fewer than kMinNotes are noted.
    bool lateness(uint64_t timestamp, int64_t arrivalNs, uint32_t sampleRate, int32_t& late, int32_t& latest) const
    {
        if (count_ < kMinNotes || arrivalNs <= 0)
            return false;
        // Worked out once a note: every datagram asks, copies sent beside
        // the stream as often as they come.
        if (!bandKnown_) {
            std::array<int32_t, kHistory> relative{};
            const uint32_t base = relativeOffsets(relative);
            std::nth_element(relative.begin(), relative.begin() + (kRank - 1), relative.begin() + count_,
                             std::greater<>());
            const int32_t edge = relative[kRank - 1];
            std::nth_element(relative.begin(), relative.begin() + (kRank - 1), relative.begin() + count_);
            edge_ = base + static_cast<uint32_t>(edge);
            latest_ = edge - relative[kRank - 1];
            bandKnown_ = true;
        }
        latest = latest_;
        late = static_cast<int32_t>(edge_ - ArrivalOffset::of(timestamp, arrivalNs, sampleRate));
        return true;
    }

    void forget()
    {
        count_ = 0;
        next_ = 0;
        lastNoteNs_ = 0;
        bandKnown_ = false;
    }

private:
    // The offsets noted, relative to the newest, oldest first, so that
    // ranks and medians are taken on a line rather than on the circle (the
    // earliest come with the largest offsets); returns the newest.
    uint32_t relativeOffsets(std::array<int32_t, kHistory>& relative) const
    {
        const uint32_t base = history_[(next_ + kHistory - 1) % kHistory];
        const size_t first = count_ < kHistory ? 0 : next_;
        for (size_t i = 0; i < count_; ++i)
            relative[i] = static_cast<int32_t>(history_[(first + i) % kHistory] - base);
        return base;
    }

    std::array<uint32_t, kHistory> history_{};
    size_t next_ = 0;
    size_t count_ = 0;
    // The edge (an offset) and how late the stream's own come after it, as
    // of the last note.
    mutable bool bandKnown_ = false;
    mutable uint32_t edge_ = 0;
    mutable int32_t latest_ = 0;
    int64_t lastNoteNs_ = 0;
};

} // namespace Networking
