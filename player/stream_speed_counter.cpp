/*
 * Estimates how fast a stream runs from block arrival times by averaging twice. update turns a
 * block into nominal and measured seconds and keeps running sums over the first window; once that
 * is full, speed puts the ratio of the sums into a second window and returns the reciprocal of its
 * mean.
 */
#include "player/stream_speed_counter.h"

#include <algorithm>

namespace player {

StreamSpeedCounter::StreamSpeedCounter() : windowA_(kWindow, Pair{0.0, 0.0}), windowB_(kWindow) {}

void StreamSpeedCounter::reset()
{
    newValue = false;
    fullA_ = false;
    fullB_ = false;
    skip_ = kSkippedBlocks;
    countA_ = 0;
    countB_ = 0;
    sumNominal_.store(0.0);
    sumMeasured_.store(0.0);
    sumRatio_.store(0.0);
    estimate = 0.0;
}

void StreamSpeedCounter::update(double nominalSeconds, int64_t arrivalNs, bool recovered)
{
    double measured = nominalSeconds;
    if (recovered) {
        // Moving the clock by the nominal duration keeps the next real arrival from being charged
        // for the recovered block as well.
        clockNs_ += static_cast<int64_t>(nominalSeconds * 1e9);
    } else {
        measured = static_cast<double>(arrivalNs - clockNs_) / 1e9;
        clockNs_ = arrivalNs;
    }
    newValue = true;
    if (skip_ > 0) {
        --skip_;
        return;
    }
    double nominalSum = sumNominal_.load(std::memory_order_relaxed);
    double measuredSum = sumMeasured_.load(std::memory_order_relaxed);
    if (fullA_) {
        nominalSum -= windowA_[countA_].nominal;
        measuredSum -= windowA_[countA_].measured;
    }
    windowA_[countA_] = {nominalSeconds, measured};
    sumNominal_.store(nominalSum + nominalSeconds);
    sumMeasured_.store(measuredSum + measured);
    if (countA_ + 1 < kWindow) {
        ++countA_;
    } else {
        countA_ = 0;
        fullA_ = true;
    }
}

double StreamSpeedCounter::speed()
{
    if (!fullA_)
        return -1.0;
    const double ratio = sumMeasured_.load() / std::max(1e-5, sumNominal_.load());
    double ratioSum = sumRatio_.load(std::memory_order_relaxed);
    if (fullB_)
        ratioSum -= windowB_[countB_];
    windowB_[countB_] = ratio;
    ratioSum += ratio;
    sumRatio_.store(ratioSum);
    if (countB_ + 1 < kWindow) {
        ++countB_;
        if (!fullB_)
            return -1.0;
    } else {
        countB_ = 0;
        fullB_ = true;
    }
    // Blocks of 4 ms arriving every 3.996 ms give ratios of 0.999, a sum of about 65,470.5 and a
    // speed of about 1.001.
    return kWindow / std::max(1.0, ratioSum);
}

} // namespace player
