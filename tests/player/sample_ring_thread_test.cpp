#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/sample_ring.h"
#include "support/player/ring_log.h"

namespace {

// The backup file ring is written by the reader thread and read by the
// sound-card callback. Neither side waits; the consumer must see every
// sample exactly once, in order, and sliding reads must repeat the overlap.
TEST(SampleRingThreads, ProducerAndConsumerOnTwoThreadsKeepTheSequence)
{
    playertest::LogCapture log;
    player::SampleRing ring("Stress.ring", log.logger(), 102400);
    constexpr uint32_t kTotal = 3'000'000; // below 2^24, so every value is exact

    std::thread producer([&] {
        std::mt19937 rng(1);
        std::vector<float> chunk(5000);
        uint32_t next = 0;
        while (next < kTotal) {
            const uint32_t free = ring.capacity() - ring.available(); // only grows until we write
            const uint32_t n = std::min({static_cast<uint32_t>(rng() % 5000 + 1), free, kTotal - next});
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            for (uint32_t i = 0; i < n; ++i)
                chunk[i] = static_cast<float>(next + i);
            if (ring.write(chunk.data(), n) != n)
                break;
            next += n;
        }
    });

    uint32_t expected = 0;
    uint32_t errors = 0;
    std::mt19937 rng(2);
    std::vector<float> out(4096);
    while (expected < kTotal && errors == 0) {
        const uint32_t have = ring.available(); // only grows until we read
        const uint32_t want = rng() % 4096 + 1;
        const uint32_t count = std::min(have, want);
        if (count == 0) {
            std::this_thread::yield();
            continue;
        }
        const uint32_t slide = (rng() % 4 == 0) ? count / 2 : count;
        ring.read(out.data(), count, slide);
        for (uint32_t i = 0; i < count; ++i)
            if (out[i] != static_cast<float>(expected + i))
                ++errors;
        expected += slide;
    }
    producer.join();
    EXPECT_EQ(errors, 0u);
    EXPECT_GE(expected, kTotal);
    EXPECT_TRUE(log.texts().empty());
}

} // namespace
