#pragma once
// Measures the speed of the incoming stream against the local steady clock:
// per block, the time since the previous block's arrival against the block's
// nominal duration, over the last 65,536 blocks; the speed is the reciprocal
// of the mean of the last 65,536 such ratios. The first 128 blocks after a
// reset only set the clock, so the first value (other than -1) comes with the
// 131,199th block. Recovered blocks have no real arrival time: they count
// with their nominal duration.
//
// Receiver worker only; the three running sums are atomics so a display may
// read them. Windows are allocated once at construction.
#include <atomic>
#include <cstdint>

#include "player/aligned_buffer.h"

namespace player {

class StreamSpeedCounter {
public:
    static constexpr int32_t kWindow = 65536;
    static constexpr int32_t kSkippedBlocks = 128;

    StreamSpeedCounter();

    // Starts a new measurement; the clock and the window contents stay.
    void reset();
    // One block of `nominalSeconds` that arrived at `arrivalNs` (steady clock).
    void update(double nominalSeconds, int64_t arrivalNs, bool recovered);
    // Stream samples per local sample (above 1: the stream runs fast), or -1
    // while not known. Feeds the second window: call once per new value.
    double speed();

    bool newValue = false;
    double estimate = 0.0;

private:
    struct Pair {
        double nominal;
        double measured;
    };
    int64_t clockNs_ = 0;
    int32_t skip_ = kSkippedBlocks;
    AlignedBuffer<Pair> windowA_;
    std::atomic<double> sumNominal_{0.0};
    std::atomic<double> sumMeasured_{0.0};
    int32_t countA_ = 0;
    bool fullA_ = false;
    AlignedBuffer<double> windowB_;
    std::atomic<double> sumRatio_{0.0};
    int32_t countB_ = 0;
    bool fullB_ = false;
};

} // namespace player
