// The monitoring path with its two real threads: the receiver worker's feed
// and the card's callback, paced like a card that takes 512 frames at a time.
// Run under ThreadSanitizer too: the delay ring's slots and positions are
// shared between them without a lock.
#include "audio_out/monitoring_soundcard_output.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/real_fft.h"
#include "status/instance_config.h"
#include "support/player/composite_analysis.h"

namespace {

using playertest::kPi;

TEST(MonitoringThreads, FeedAndCallbackOnTheirOwnThreadsPlayTheLeftTone)
{
    player::RealFftSetup fft;
    QuillmuxInstanceConfig config;
    config.qmuxDecoderDelay = 0.2f; // ring of 76,800 frames
    config.demDeeemphasisTime = 0;
    audio_out::AudioCallbackProvider stream(2, 192000);
    auto output = std::make_unique<audio_out::MonitoringSoundcardOutput>(stream, nullptr, config, nullptr, 400000);

    constexpr size_t kSeconds = 1;
    std::atomic<size_t> fed{0};
    std::atomic<size_t> taken{0};
    std::thread feeder([&] {
        std::vector<float> chunk(4096);
        for (size_t at = 0; at < kSeconds * 192000 + 40000; at += 4096) {
            for (size_t i = 0; i < 4096; ++i) {
                const double t = static_cast<double>(at + i) / 192000.0;
                const double theta = 2.0 * kPi * 19000.0 * t;
                const double a = 0.4 * std::sin(2.0 * kPi * 1000.0 * t);
                chunk[i] = static_cast<float>(0.5 * a + 0.5 * a * std::sin(2.0 * theta) + 0.09 * std::sin(theta));
            }
            // Stay a few callbacks ahead of the card, as the worker does.
            while (at > taken.load() + 16384 && taken.load() < kSeconds * 192000)
                std::this_thread::yield();
            output->feed(chunk.data(), 4096, at == 0);
            fed.store(at + 4096);
        }
    });
    std::vector<float> played;
    std::vector<float> buffer(2 * 512);
    while (taken.load() < kSeconds * 192000) {
        if (fed.load() < taken.load() + 8192) { // the card never outruns the feed here
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        output->process(nullptr, buffer.data(), 512);
        played.insert(played.end(), buffer.begin(), buffer.end());
        taken.fetch_add(512);
    }
    feeder.join();

    std::vector<double> left(96000), right(96000);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = played[2 * (80000 + i)];
        right[i] = played[2 * (80000 + i) + 1];
    }
    const double l = std::abs(playertest::tonePhasor(left, 1000.0, 192000.0));
    const double r = std::abs(playertest::tonePhasor(right, 1000.0, 192000.0));
    EXPECT_NEAR(l, 0.4, 0.01);
    EXPECT_LE(playertest::decibels(r / l), -40.0);
}

} // namespace
