#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "app/decoder_host.h"
#include "status/instance_config.h"
#include "support/platform/temp_dir.h"

namespace {

class DecoderHostTest : public ::testing::Test {
protected:
    testing_support::TempDir folder;
    std::shared_ptr<QuillmuxInstanceConfig> config = std::make_shared<QuillmuxInstanceConfig>(folder.path());
    DecoderSettings settings;
    std::unique_ptr<DecoderHost> host = std::make_unique<DecoderHost>(config, settings, folder.path() + "/log");
};

TEST_F(DecoderHostTest, ProtectionFollowsTheSwitchEvenWithoutAKey)
{
    // Fail closed: the switch on with no key drops datagrams rather than
    // letting unprotected ones through.
    settings.qmuxPasswordProtectStream = true;
    host->applyNetworkSettings();
    EXPECT_TRUE(config->streamProtectionActive);
    EXPECT_FALSE(settings.streamKeyAvailable);

    host->setAuthenticationKey("000102030405060708090a0b0c0d0e0f");
    EXPECT_TRUE(settings.streamKeyAvailable);
    EXPECT_TRUE(config->streamProtectionActive);

    settings.qmuxPasswordProtectStream = false;
    host->applyNetworkSettings();
    EXPECT_FALSE(config->streamProtectionActive);
}

TEST_F(DecoderHostTest, DerivedRunningValues)
{
    struct Case {
        bool playerOn;
        float timeout;
        const char* file;
        bool active;
    };
    const Case cases[] = {
        {true, 60.0f, "/srv/backup.wav", true},
        {false, 60.0f, "/srv/backup.wav", false},
        {true, 0.0f, "/srv/backup.wav", false},
        {true, 60.0f, "", false},
    };
    for (const auto& c : cases) {
        settings.qmuxDecoderBackupPlayerOn = c.playerOn;
        settings.qmuxDecoderBackupTimeout = c.timeout;
        std::strcpy(settings.qmuxDecoderBackupFile, c.file);
        host->applyNetworkSettings();
        EXPECT_EQ(config->backupPlayerActive.load(), c.active) << c.playerOn << " " << c.timeout << " " << c.file;
    }

    settings.qmuxDecoderBackupTimeout = 59.9f;
    settings.qmuxDecoderBackupReset = 1.5f;
    settings.qmuxGpsMeasureReferenceDelay = true;
    settings.qmuxGpsStampingEnabled = true;
    host->applyNetworkSettings();
    EXPECT_EQ(config->qmuxDecoderBackupTimeout.load(), 59);
    EXPECT_EQ(config->qmuxDecoderBackupReset.load(), 5400);
    EXPECT_EQ(config->qmuxGpsMeasureReferenceDelay.load(), 1);
    EXPECT_EQ(config->qmuxGpsMeasureReferenceDelay2.load(), 1);
    EXPECT_TRUE(config->switches[kSwitchGpsStampingEnabled].load());
    EXPECT_TRUE(config->switches[kSwitchGpsStampingEnabled2].load());

    settings.qmuxGpsMeasureReferenceDelay = false;
    host->applyNetworkSettings();
    EXPECT_EQ(config->qmuxGpsMeasureReferenceDelay.load(), -1);
    EXPECT_EQ(config->qmuxGpsMeasureReferenceDelay2.load(), -1);
}

} // namespace
