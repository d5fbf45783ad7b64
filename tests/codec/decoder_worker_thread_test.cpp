// The decoders' worker threads: the stop is never lost (created and
// destroyed many times under a time-out), destroying while the worker waits
// or while it runs a job, and whole blocks decoded across the two threads.
// Run under ThreadSanitizer in CI.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/block_decoder.h"
#include "codec/decoder_worker.h"
#include "codec/legacy_decoder.h"
#include "codec/predictive_decoder.h"
#include "status/instance_config.h"
#include "support/codec/closed_loop_encoder.h"

namespace {

// Runs `body` on its own thread; a body still running after `limit` is a
// hang: report it and end the process rather than hang the suite.
template <class Body>
void withinTimeLimit(std::chrono::seconds limit, Body body)
{
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "hang: the body did not finish within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
    }
    done.get();
}

} // namespace

TEST(DecoderWorkerThreads, TenThousandStartsAndStopsNeverHang)
{
    withinTimeLimit(std::chrono::seconds(240), [] {
        std::atomic<int> jobs{0};
        for (int i = 0; i < 10'000; ++i) {
            codec::DecoderWorker worker(nullptr, {}, [&] { jobs.fetch_add(1); });
            if (i % 3 == 1) { // sometimes one job first, so the stop meets the loop at another point
                worker.post();
                ASSERT_TRUE(worker.waitDone());
            }
            if (i % 7 == 2)
                std::this_thread::yield();
        }
        EXPECT_EQ(jobs.load(), 3'333);
    });
}

TEST(DecoderWorkerThreads, EveryDecoderKindIsBuiltAndReleasedRepeatedly)
{
    withinTimeLimit(std::chrono::seconds(240), [] {
        for (int i = 0; i < 200; ++i) {
            ASSERT_NE(codec::FloatDecoder::create(nullptr, {}), nullptr);
            ASSERT_NE(codec::DoubleDecoder::create(nullptr, {}), nullptr);
            ASSERT_NE(codec::LegacyDecoder::create(nullptr, {}), nullptr);
        }
    });
}

TEST(DecoderWorkerThreads, DestroyingDuringAJobLetsTheJobFinish)
{
    withinTimeLimit(std::chrono::seconds(60), [] {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        {
            codec::DecoderWorker worker(nullptr, {}, [&] {
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                finished = true;
            });
            worker.post();
            while (!started)
                std::this_thread::yield();
        } // destroyed while the job runs
        EXPECT_TRUE(finished);
    });
}

TEST(DecoderWorkerThreads, AWaitForTheWorkerEndsWhenTheWorkerIsStopped)
{
    // The owner's side of a teardown: a thread blocked in waitDone() (the
    // block reconstruction) gets false once the worker is told to stop.
    withinTimeLimit(std::chrono::seconds(60), [] {
        std::atomic<bool> release{false};
        auto worker = std::make_unique<codec::DecoderWorker>(nullptr, codec::CodecReporter{}, [&] {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        codec::DecoderWorker* raw = worker.get(); // the waiter does not touch the owning pointer
        raw->post();
        std::thread waiter([raw] { EXPECT_FALSE(raw->waitDone()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::thread stopper([&] { worker.reset(); });
        // The stop wakes the waiter while the job still runs (the stopper is
        // then inside its join, so the worker object is still alive).
        waiter.join();
        release = true;
        stopper.join();
    });
}

TEST(DecoderWorkerThreads, BlocksDecodeBitExactAcrossBothThreadsForEveryVersion)
{
    QuillmuxInstanceConfig config;
    codec::DecodedAudioStore store(100'000);
    codec::QuillmuxBlockDecoder decoder(config, store);
    auto context = std::make_unique<DecodingContext>();
    codec::SamplePlanes taken(10'240);
    for (int32_t version : {3, 0, 2}) {
        codec_test::StreamSettings settings;
        settings.version = version;
        settings.bitrate = 384;
        settings.twoHalves = version == 2;
        codec_test::ClosedLoopEncoder encoder(settings, 3);
        const uint32_t k = encoder.samplesPerPacket();
        std::vector<float> a(k), b(k);
        for (int packet = 0; packet < 6; ++packet) {
            for (uint32_t i = 0; i < k; ++i) {
                a[i] = 0.4f * std::sin(0.05f * static_cast<float>(packet * k + i));
                b[i] = 0.3f * std::cos(0.11f * static_cast<float>(packet * k + i));
            }
            auto record = encoder.encode(a.data(), b.data(), a.data(), packet == 0);
            if (record->reset) {
                *context = DecodingContext();
                context->isFree = false;
                context->expectedTimestamp = record->timestamp;
                decoder.processResetPacket(*record, *context);
            } else {
                decoder.decodePacket(*record, *context);
            }
            ASSERT_FALSE(context->errorLatched);
            codec::DecodedBlockInfo info;
            ASSERT_TRUE(store.takeBlock(info, taken));
            for (int q = 0; q < codec::SamplePlanes::kPlaneCount; ++q)
                for (uint32_t i = 0; i < k; ++i)
                    ASSERT_EQ(std::memcmp(&taken.plane(q)[5 * i], &encoder.mirrorPlanes().plane(q)[i], sizeof(float)), 0)
                        << "version " << version << " plane " << q << " sample " << i;
        }
    }
}
