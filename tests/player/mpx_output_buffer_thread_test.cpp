#include "player/mpx_output_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "status/quillmux_status.h"
#include "support/platform/eventually.h"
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
    // This reader takes samples as fast as the writer gives them, not at a
    // sound card's pace, so the rules that judge a stream's pace by the
    // card's clock (the level watch, a stream back from a pause) have
    // nothing to judge here: a writer the scheduler held up would look like
    // a stream that paused.
    buffer.setLevelMonitoring(false);
    CallbackReportQueue reports;
    std::vector<float> none;
    uint64_t ignored = 0;
    buffer.read(none.data(), 0, &ignored, reports);
    buffer.moveRead(0);
    auto valueOf = [](uint64_t ts) { return static_cast<float>(ts % 100000) / 100000.0f + 0.5f; };
    // The first block, and the reader's first read that takes the move.
    std::vector<float> first(4096), zeros(4096, 0.0f), out(1024);
    for (uint32_t i = 0; i < 4096; ++i)
        first[i] = valueOf(i);
    buffer.write(0, first.data(), zeros.data(), 4096);
    buffer.read(out.data(), 1024, &ignored, reports);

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
        const uint32_t n = buffer.read(out.data(), 1024, &ignored, reports);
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

namespace {

// A status side that hangs in every silence report until released.
class StalledStatus : public QuillmuxStatus {
public:
    using QuillmuxStatus::QuillmuxStatus;
    void addSilence(float ms, uint64_t position) override
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return open_; });
        reports.emplace_back(ms, position);
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    std::vector<std::pair<float, uint64_t>> reports; // under mutex_, read after release

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

} // namespace

TEST(MpxOutputBufferThreads, ReadAcrossAHoleFinishesWhileTheStatusSideIsStalled)
{
    // The read path reports the silence of a 100-sample hole; with the status
    // side stuck it must still return, and the report arrives once the
    // stream thread applies the queue.
    playertest::PlayerInstance instance;
    auto stalled = std::make_shared<StalledStatus>(&instance.config());
    instance.config().setStatus(stalled);
    player::MpxOutputBuffer buffer(instance.config(), 192000, 40000);
    CallbackReportQueue reports;
    uint64_t first = 0;
    std::vector<float> none, out(9000);
    buffer.read(none.data(), 0, &first, reports);
    std::vector<float> composite(9000, 0.3f), phase(9000, 0.0f);
    buffer.write(0, composite.data(), phase.data(), 4000);
    buffer.write(4100, composite.data(), phase.data(), 4900); // samples 4000..4099 never arrive

    std::atomic<uint32_t> fromStream{0};
    std::atomic<bool> finished{false};
    std::thread reader([&] {
        uint64_t ts = 0;
        fromStream = buffer.read(out.data(), 9000, &ts, reports);
        finished = true;
    });
    const bool returned = testing_support::eventually([&] { return finished.load(); }, std::chrono::seconds(5));
    stalled->release();
    reader.join();
    ASSERT_TRUE(returned) << "the read waited for the status side";
    EXPECT_EQ(fromStream.load(), 9000u);

    std::thread streamThread([&] { reports.drainInto(instance.config()); });
    streamThread.join();
    ASSERT_EQ(stalled->reports.size(), 1u);
    EXPECT_FLOAT_EQ(stalled->reports[0].first, 100.0f * 1000.0f / 192000.0f);
    instance.config().setStatus(nullptr);
}
