// The instance configuration's fresh state and its thread-policy helper.
#include <gtest/gtest.h>

#include "status/instance_config.h"
#include "status/quillmux_status.h"
#include "support/logging/capturing_sink.h"

// These values are what a config holds before anything is loaded or set, so changing a default
// means changing it here too.
TEST(InstanceConfig, FreshDefaults)
{
    QuillmuxInstanceConfig config;
    EXPECT_EQ(config.logFolderSizeLimitMb.load(), 200); // a flood of log lines must leave room on the disk
    // The four priorities are steps around normal, which is 0.
    EXPECT_EQ(config.threadPriorityLow.load(), -2);
    EXPECT_EQ(config.threadPriorityNormal.load(), 0);
    EXPECT_EQ(config.threadPriorityHigh.load(), 1);
    EXPECT_EQ(config.threadPriorityHighest.load(), 2);
    EXPECT_EQ(config.affinityMask.load(), 0u);
    EXPECT_EQ(config.qmuxDecoderBackupTimeout.load(), 20);
    EXPECT_EQ(config.demDevice.load(), -1);
    EXPECT_EQ(config.qmuxGpsNmeaDeviceBaudrate.load(), 9600);
    EXPECT_EQ(config.qmuxDecoderBackupPlayerSilenceMeasureTime.load(), 180.0f);
    EXPECT_EQ(config.fmoutputtiltToneFreq.load(), 400.0f);
    EXPECT_TRUE(config.qmuxDecoderBackupFile.empty());
    // Every slot of the ring must start out empty, not just the first.
    for (int i = 0; i < StatusMessageRing::kSlotCount; ++i)
        EXPECT_EQ(config.statusMessages.slot(i).type, kStatusEmpty);
    EXPECT_FALSE(config.statusMessages.directMode());
    const GpsSyncState gps = config.gpsSyncState.load();
    EXPECT_EQ(gps.lockState, 0);
    EXPECT_EQ(gps.secondsWithoutLoopbackPeak, 3600.0f);
    EXPECT_EQ(config.receptionState.load(), 0);
    EXPECT_EQ(config.status(), nullptr);
}

// A named switch and its array element are the same state: one is written by index and read by
// name, the other the opposite way round.
TEST(InstanceConfig, SwitchesAreReachableByIndexAndName)
{
    QuillmuxInstanceConfig config;
    EXPECT_TRUE(config.switches[0].load());
    EXPECT_TRUE(config.switches[15].load());
    EXPECT_FALSE(config.demOn.load());
    config.switches[kSwitchDemOn] = true;
    EXPECT_TRUE(config.demOn.load());
    config.qmuxFileNotifyReceivingStreamOkEnabled = true;
    // The config itself holds the index of this switch, checked as 11 below.
    EXPECT_TRUE(config.switches[config.streamOkNotifySwitch].load());
    EXPECT_EQ(config.noStreamNotifySwitch, 10);
    EXPECT_EQ(config.streamOkNotifySwitch, 11);
    config.qmuxDecoderDelay = 2.5f;
    const float delay = config.qmuxDecoderDelay;
    // 2.5 has an exact float form, so comparing for equality is sound here.
    EXPECT_EQ(delay, 2.5f);
}

TEST(InstanceConfig, StatusObjectIsSharedAndReleasedWithTheConfig)
{
    // Held by pointer so that the config can be destroyed in the middle of the test.
    auto config = std::make_unique<QuillmuxInstanceConfig>();
    auto status = std::make_shared<StandaloneQuillmuxStatus>(config.get());
    config->setStatus(status);
    EXPECT_EQ(config->status(), status);
    // The weak pointer watches the status without keeping it alive. Once the test drops its own
    // reference, the config holds the last one, and destroying the config must release it.
    std::weak_ptr<QuillmuxStatus> watch = status;
    status.reset();
    config.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(InstanceConfig, ThreadPolicyFailureIsLoggedOnce)
{
    auto sink = std::make_shared<testing_support::CapturingSink>(false);
    QuillmuxInstanceConfig config;
    config.logger().addSink(sink);
    config.logger().setEnabled(true);
    // No machine has processor 63 free for us: the affinity call fails.
    config.affinityMask = uint64_t{1} << 63;
    // The policy is applied on a short-lived worker, not on the thread that runs the other tests.
    std::thread worker([&] {
        EXPECT_FALSE(config.applyThreadPolicy(config.threadPriorityNormal));
        // The second call fails like the first and still returns false, but adds no second line to
        // the log.
        EXPECT_FALSE(config.applyThreadPolicy(config.threadPriorityNormal));
    });
    worker.join();
    // The logger is stopped before the sink is read, so the count of entries is final.
    config.logger().stop();
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, QuillLogger::kWarning);
    EXPECT_NE(std::string(entries[0].text).find("affinity"), std::string::npos);
}
