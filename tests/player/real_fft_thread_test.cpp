/*
 * Computes reference spectra and round trips on one thread, then has four threads repeat the same
 * transforms on the shared inputs and compares the results byte for byte. Inputs and references
 * are only read once the threads start, and outputs are local to each thread. Mismatches are
 * counted per thread and checked after the join.
 */
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/aligned_buffer.h"
#include "player/real_fft.h"

namespace {

using player::AlignedBuffer;

// The modulator, the sound-card callback and the web server transform with
// the same plans at the same time; each must get what it gets alone.
TEST(RealFftThreads, ConcurrentTransformsMatchSingleThreadedResults)
{
    player::RealFftSetup setup;
    const std::vector<int> orders = {5, 10, 12, 13, 15};
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

    struct Case {
        int order;
        AlignedBuffer<float> input;
        AlignedBuffer<float> expectedSpectrum;
        // Compared with later round trips, not with the input, so the scaling of the inverse does
        // not matter here.
        AlignedBuffer<float> expectedRoundTrip;
    };
    std::vector<Case> cases;
    for (int order : orders) {
        Case c{order, AlignedBuffer<float>(player::fftLength(order)),
               AlignedBuffer<float>(player::spectrumFloats(order)), AlignedBuffer<float>(player::fftLength(order))};
        for (auto& v : c.input)
            v = dist(rng);
        player::forwardFft(order, c.input.data(), c.expectedSpectrum.data());
        player::inverseFft(order, c.expectedSpectrum.data(), c.expectedRoundTrip.data());
        cases.push_back(std::move(c));
    }

    constexpr int kThreads = 4;
    // One slot per thread, sized up front, so the counts need no lock; at most 20 rounds * 5
    // orders = 100 each.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the joined threads.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (const auto& c : cases) {
                    AlignedBuffer<float> spectrum(player::spectrumFloats(c.order));
                    AlignedBuffer<float> back(player::fftLength(c.order));
                    player::forwardFft(c.order, c.input.data(), spectrum.data());
                    player::inverseFft(c.order, spectrum.data(), back.data());
                    // Bitwise, without tolerance: even 0.0 against -0.0 counts as a mismatch.
                    if (std::memcmp(spectrum.data(), c.expectedSpectrum.data(), spectrum.size() * sizeof(float)) != 0
                        || std::memcmp(back.data(), c.expectedRoundTrip.data(), back.size() * sizeof(float)) != 0)
                        ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

} // namespace
