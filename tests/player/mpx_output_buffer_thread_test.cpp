#include "player/mpx_output_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "support/player/player_instance.h"

namespace {

// A writer thread and a reader thread as the receiver worker and the sound
// card run them: every stream sample the reader gets is the one its
// timestamp says, in order, and once playing the stream never runs dry.
TEST(MpxOutputBufferThreads, ConcurrentWriterAndReaderKeepTheStreamInOrder)
{
    playertest::PlayerInstance instance;
    instance.config().qmuxDecoderDelay.store(0.05f);
    player::MpxOutputBuffer buffer(instance.config(), 192000, 20000);
    std::vector<float> none;
    uint64_t ignored = 0;
    buffer.read(none.data(), 0, &ignored);
    buffer.moveRead(0);
    auto valueOf = [](uint64_t ts) { return static_cast<float>(ts % 100000) / 100000.0f + 0.5f; };
    // The first block, and the reader's first read that takes the move.
    std::vector<float> first(4096), zeros(4096, 0.0f), out(1024);
    for (uint32_t i = 0; i < 4096; ++i)
        first[i] = valueOf(i);
    buffer.write(0, first.data(), zeros.data(), 4096);
    buffer.read(out.data(), 1024, &ignored);

    constexpr uint64_t kTotal = 977 * 4096;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> composite(4096), phase(4096, 0.0f);
        uint64_t ts = 4096;
        while (ts < kTotal) {
            if (buffer.fill() > buffer.capacity() - 8192) {
                std::this_thread::yield();
                continue;
            }
            for (uint32_t i = 0; i < 4096; ++i)
                composite[i] = valueOf(ts + i);
            buffer.write(ts, composite.data(), phase.data(), 4096);
            ts += 4096;
        }
        done.store(true);
    });

    float last = -1.0f;
    uint64_t streamSamples = 0;
    uint64_t outOfOrder = 0;
    for (;;) {
        if (buffer.fill() < 1024 && !done.load()) {
            std::this_thread::yield();
            continue;
        }
        const uint32_t n = buffer.read(out.data(), 1024, &ignored);
        if (n < 1024)
            break; // the end of the stream: its last samples fade into pilot
        for (uint32_t i = 0; i < n; ++i) {
            if (out[i] < 0.5f)
                continue; // generated pilot (level 0) before the stream starts
            if (last >= 0.0f) {
                const float expected = last + 1.0f / 100000.0f >= 1.5f - 0.5e-5f ? 0.5f : last + 1.0f / 100000.0f;
                outOfOrder += std::fabs(out[i] - expected) > 2e-6f;
            }
            last = out[i];
            ++streamSamples;
        }
    }
    writer.join();
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_GT(streamSamples, kTotal - 1024);
}

} // namespace
