// One writer at audio rate and four readers on one sample history, the way
// the sound-card callback and the request workers share it; readers force
// growth while the writer runs. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "web/sample_history.h"
#include "web/sample_hook.h"

namespace {

TEST(SampleHistoryThreads, OneWriterFourReadersWithGrowth)
{
    auto history = std::make_shared<web::SampleHistory>(true, 192000.0f, 400000);
    web::InterfaceSampleHook hook(history);
    std::atomic<bool> stop{false};
    std::atomic<long> badValues{0};
    std::atomic<long> blocksSeen{0};

    // Every sample written is a multiple of 1/32,768 in [-0.5, 0.5), so a
    // stored value is an integer in [-16,384, 16,384) or the unwritten 1e-11.
    std::thread writer([&] {
        const int sizes[] = {512, 1024, 4096};
        std::vector<float> block(4096);
        unsigned counter = 0;
        const auto start = std::chrono::steady_clock::now();
        long written = 0;
        for (int k = 0; !stop.load(); ++k) {
            const int n = sizes[k % 3];
            for (int i = 0; i < n; ++i)
                block[static_cast<std::size_t>(i)] = static_cast<float>(static_cast<int>(counter++ % 32768) - 16384) / 32768.0f;
            hook.onSamples(block.data(), static_cast<uint32_t>(n));
            written += n;
            // Paced at roughly 192 kHz (four times faster keeps the test short).
            std::this_thread::sleep_until(start + std::chrono::microseconds(written * 1000000 / (4 * 192000)));
        }
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            std::vector<float> out(70000);
            for (int round = 0; !stop.load(); ++round) {
                const int view = r * 2;
                if (history->waitForSamples(view))
                    blocksSeen.fetch_add(1);
                // What one update request does: commit due growth, take the
                // present moment, ask for a longer window, copy it out.
                history->finishPendingResizeIfIdle();
                history->setReadPosition(view, history->writePosition());
                const int n = 10000 + 15000 * r + (round % 7) * 1000;
                history->requestLength(n + 65536);
                if (n + 65536 > history->ringLength())
                    continue;
                history->copyOut(std::int64_t{history->readPosition(view)} - n - 256, n, out.data());
                for (int i = 0; i < n; ++i) {
                    const float v = out[static_cast<std::size_t>(i)];
                    if (!(v == 1e-11f || (v == std::floor(v) && v >= -16384.0f && v < 16384.0f)))
                        badValues.fetch_add(1);
                }
                (void)history->recentPeak();
                (void)history->takeSampleCount(view);
            }
        });
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop.store(true);
    writer.join();
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(badValues.load(), 0);
    EXPECT_GT(blocksSeen.load(), 10);
    EXPECT_GT(history->ringLength(), web::SampleHistory::kFirstLength) << "the readers' requests grew the ring";
}

} // namespace
