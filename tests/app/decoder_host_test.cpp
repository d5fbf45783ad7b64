/*
 * Applies decoder settings through a host and checks the two places where they arrive: the calls
 * to the controlling side, noted by a spy, and the running values in the instance config that test
 * and host share. A test changes the settings object in place and calls applyNetworkSettings
 * again. The host pushes what differs from its last application, so the result of a call depends
 * on the calls before it. Further tests cover the protection key, the sample histories with their
 * taps, and the defaults before anything is applied.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/decoder_host.h"
#include "status/instance_config.h"
#include "support/app/decoding_spies.h"
#include "support/platform/temp_dir.h"
#include "web/sample_history.h"

namespace {

using Calls = std::vector<std::string>;

class DecoderHostTest : public ::testing::Test {
protected:
    std::unique_ptr<DecoderHost> makeHost(bool withControl)
    {
        // Left empty without control: the host then runs with no controlling side, spy stays null,
        // and only the running values can be checked.
        DecoderHost::ControlFactory factory;
        if (withControl)
            factory = [this](QuillmuxInstanceConfig&) {
                auto made = std::make_unique<testing_support::SpyControl>();
                // The host takes ownership of the control, so this borrowed pointer is valid only
                // as long as the host lives.
                spy = made.get();
                return made;
            };
        return std::make_unique<DecoderHost>(config, settings, folder.path() + "/log", factory);
    }

    testing_support::TempDir folder;
    // Needs the folder's path, so the folder must be declared before it.
    std::shared_ptr<QuillmuxInstanceConfig> config = std::make_shared<QuillmuxInstanceConfig>(folder.path());
    DecoderSettings settings;
    testing_support::SpyControl* spy = nullptr;
};

// Every edge case of applying the settings, as one sequence of applications
// on one host: what each change asks of the sound card, the receiver's
// source and the controller.
TEST_F(DecoderHostTest, ApplicationsPushOnlyWhatChanged)
{
    // One application: change edits the settings left by the earlier steps, and expected lists the
    // calls made since the previous step.
    struct Step {
        const char* name;
        std::function<void(DecoderSettings&)> change;
        Calls expected;
    };
    // The order matters, as each step builds on the last. Port 65536 is one above the largest
    // 16-bit port: decoding goes off and the applied values are forgotten, so the next application
    // repeats sound card and group but has no port to re-open. Switching the decoder off forgets
    // them too, yet the port is valid then, so the source is re-opened at 9001 while decoding
    // stays off. That is why the final step needs only "decoding on".
    const Step steps[] = {
        {"first application at the defaults", [](DecoderSettings&) {},
         {"soundcard 0", "decoding on", "first", "reopen 7 8854"}},
        {"second application without change", [](DecoderSettings&) {}, {}},
        {"group only: joined on the open socket",
         [](DecoderSettings& s) { std::strcpy(s.qmuxDecoderSubscribeMulticastIP, "239.1.2.3"); },
         {"first", "join 7 239.1.2.3 "}},
        {"group and port: join, then re-open",
         [](DecoderSettings& s) {
             std::strcpy(s.qmuxDecoderSubscribeMulticastIP, "239.1.2.4");
             std::strcpy(s.multicastInterfaceAddress, "127.0.0.1");
             // Group and port change together, so the join still goes to the open socket before
             // the re-open on 9000.
             s.qmuxDecoderPort = 9000;
         },
         {"first", "join 7 239.1.2.4 127.0.0.1", "first", "reopen 7 9000"}},
        {"port 65536: decoding off, applied values forgotten once it is off",
         [](DecoderSettings& s) { s.qmuxDecoderPort = 65536; }, {"decoding off", "await"}},
        {"next application pushes again (but no port)", [](DecoderSettings&) {},
         {"soundcard 0", "first", "join 7 239.1.2.4 127.0.0.1"}},
        {"a valid port re-opens and asks for decoding", [](DecoderSettings& s) { s.qmuxDecoderPort = 9001; },
         {"decoding on", "first", "reopen 7 9001"}},
        {"decoder switched off", [](DecoderSettings& s) { s.qmuxDecoderEnabled = false; },
         {"decoding off", "await"}},
        {"next application re-opens the source even while off", [](DecoderSettings&) {},
         {"soundcard 0", "first", "join 7 239.1.2.4 127.0.0.1", "first", "reopen 7 9001"}},
        {"a third does nothing", [](DecoderSettings&) {}, {}},
        {"GPS stamping rebuilds the chain on the applied device",
         [](DecoderSettings& s) { s.qmuxGpsStampingEnabled = true; }, {"soundcard 0"}},
        {"a new device", [](DecoderSettings& s) { s.dsoDevice = 4; }, {"soundcard 4"}},
        {"decoder on again", [](DecoderSettings& s) { s.qmuxDecoderEnabled = true; }, {"decoding on"}},
    };
    auto host = makeHost(true);
    for (const Step& step : steps) {
        step.change(settings);
        host->applyNetworkSettings();
        // Taking the calls also empties the spy's list, so a step that expects nothing really
        // proves that nothing was called.
        EXPECT_EQ(spy->take(), step.expected) << step.name;
    }
}

TEST_F(DecoderHostTest, FirstApplicationWritesOnlyTheChangedRunningValues)
{
    auto host = makeHost(true);
    // Marks in fields the first application must leave alone.
    config->demOn = true;
    // These marks are set after the host is built and before it applies anything, so a mark that
    // survives shows that its field was not written.
    config->fmoutputtiltRc = 99.0f;
    config->qmuxDecoderBackupReset = 77;
    config->fmoutputtiltToneSquare = 5;
    config->qmuxGpsNmeaDeviceBaudrate = 1;
    host->applyNetworkSettings();
    EXPECT_TRUE(config->demOn.load());
    EXPECT_EQ(config->fmoutputtiltRc.load(), 99.0f);
    EXPECT_EQ(config->qmuxDecoderBackupReset.load(), 77);
    EXPECT_EQ(config->fmoutputtiltToneSquare.load(), 5);
    EXPECT_EQ(config->qmuxGpsNmeaDeviceBaudrate.load(), 1);
    // ...and writes these.
    EXPECT_EQ(config->demDeeemphasisTime.load(), 1);
    EXPECT_EQ(config->demDevice.load(), 0);
    EXPECT_EQ(config->qmuxDecoderDelay.load(), 1.0f);
    EXPECT_EQ(config->qmuxDecoderGpsPreciseDelay.load(), 0.0f);
    EXPECT_EQ(config->fmCalibrateHightiltRc.load(), 0.0f);
    EXPECT_EQ(config->dsoVolume.load(), 1.0f);
    EXPECT_EQ(config->qmuxDecoderBackupTimeout.load(), 60);
}

TEST_F(DecoderHostTest, GpsAtTheFirstApplicationBuildsOnTheUnchosenDeviceThenRePoints)
{
    settings.qmuxGpsStampingEnabled = true;
    settings.dsoDevice = 2;
    auto host = makeHost(true);
    host->applyNetworkSettings();
    const Calls calls = spy->take();
    // Guards the two indexed reads below; calls after the first two are not checked.
    ASSERT_GE(calls.size(), 2u);
    // The chain is first built with GPS stamping on device -2, before the chosen device 2 has been
    // applied.
    EXPECT_EQ(calls[0], "soundcard -2");
    EXPECT_EQ(calls[1], "soundcard 2");
    EXPECT_TRUE(config->switches[kSwitchGpsStampingEnabled2].load());
}

TEST_F(DecoderHostTest, ToneKindAndFrequencyWaitWhileTheToneIsOff)
{
    auto host = makeHost(false);
    host->applyNetworkSettings();
    // Set behind the host's back, so the next check can tell a value held back from one pushed
    // again.
    config->fmoutputtiltToneSquare = 0;
    settings.fmoutputtiltToneSquare = 11;
    settings.fmoutputtiltToneFreq = 1000.0f;
    host->applyNetworkSettings();
    EXPECT_EQ(config->fmoutputtiltToneSquare.load(), 0);
    // Switching the tone on releases the kind and frequency changed earlier, although neither
    // changes in this step.
    settings.fmoutputtiltToneOn = true;
    host->applyNetworkSettings();
    EXPECT_EQ(config->fmoutputtiltToneSquare.load(), 11);
    EXPECT_EQ(config->fmoutputtiltToneFreq.load(), 1000.0f);
}

TEST_F(DecoderHostTest, NanIsPushedEveryTimeAndConversionsAreBounded)
{
    auto host = makeHost(false);
    settings.dsoVolume = std::nanf("");
    host->applyNetworkSettings();
    // Overwrites the running value so that the second application must push NaN again to pass. NaN
    // is unequal even to itself, so a comparison with the last applied value finds a change each
    // time.
    config->dsoVolume = 0.5f;
    host->applyNetworkSettings();
    EXPECT_TRUE(std::isnan(config->dsoVolume.load()));

    struct Case {
        float hours;
        int32_t seconds;
    };
    // Hours become whole seconds: 0.5 gives 1800, and 0.0001 is 0.36 s and drops to 0. 1e9 hours
    // would be 3.6e12 s, beyond int32_t, and is held at its maximum. NaN has no integer value and
    // gives 0.
    for (const Case c : {Case{0.5f, 1800}, Case{0.0001f, 0}, Case{1e9f, 2147483647}, Case{std::nanf(""), 0}}) {
        settings.qmuxDecoderBackupReset = c.hours;
        host->applyNetworkSettings();
        EXPECT_EQ(config->qmuxDecoderBackupReset.load(), c.seconds) << c.hours;
    }
}

TEST_F(DecoderHostTest, ProtectionFollowsTheSwitchEvenWithoutAKey)
{
    auto host = makeHost(false);
    // Fail closed: the switch on with no key drops datagrams rather than
    // letting unprotected ones through.
    settings.qmuxPasswordProtectStream = true;
    host->applyNetworkSettings();
    EXPECT_TRUE(config->streamProtectionActive);
    EXPECT_FALSE(settings.streamKeyAvailable);

    host->setAuthenticationKey("000102030405060708090a0b0c0d0e0f");
    // The host updates the settings object itself, at once and without another application.
    EXPECT_TRUE(settings.streamKeyAvailable);
    EXPECT_TRUE(config->streamProtectionActive);

    // The key stays set here, which shows that the switch alone decides whether protection is
    // active.
    settings.qmuxPasswordProtectStream = false;
    host->applyNetworkSettings();
    EXPECT_FALSE(config->streamProtectionActive);
}

TEST_F(DecoderHostTest, DerivedRunningValues)
{
    auto host = makeHost(false);
    struct Case {
        bool playerOn;
        float timeout;
        const char* file;
        bool active;
    };
    // The backup is active only with the player on, a timeout above 0 and a file name. Each later
    // row breaks one of these conditions.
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

    // Whole seconds, the fraction dropped; but a fraction of a second that
    // enables the backup is one second, never a timeout of 0.
    const std::pair<float, int32_t> timeouts[] = {{59.9f, 59}, {1.5f, 1}, {0.4f, 1}, {0.0f, 0}};
    // The running timeout is an integer in which 0 means no backup, so 0.4 must not be truncated
    // like 59.9 is.
    for (const auto& [timeout, seconds] : timeouts) {
        settings.qmuxDecoderBackupTimeout = timeout;
        host->applyNetworkSettings();
        EXPECT_EQ(config->qmuxDecoderBackupTimeout.load(), seconds) << timeout;
    }
    settings.qmuxGpsMeasureReferenceDelay = true;
    host->applyNetworkSettings();
    EXPECT_EQ(config->qmuxGpsMeasureReferenceDelay.load(), 1);
    EXPECT_EQ(config->qmuxGpsMeasureReferenceDelay2.load(), 1);

    settings.qmuxGpsMeasureReferenceDelay = false;
    host->applyNetworkSettings();
    // Off is -1 here, not 0, and both running copies must carry it.
    EXPECT_EQ(config->qmuxGpsMeasureReferenceDelay.load(), -1);
    EXPECT_EQ(config->qmuxGpsMeasureReferenceDelay2.load(), -1);
}

TEST_F(DecoderHostTest, LongTextsAreCutToTheirCapacity)
{
    auto host = makeHost(false);
    // Fills all but the last byte, which stays as the terminator. The running value keeps the
    // first 256 characters.
    std::memset(settings.qmuxGpsNmeaDeviceName, 'd', sizeof settings.qmuxGpsNmeaDeviceName - 1);
    host->applyNetworkSettings();
    EXPECT_EQ(config->qmuxGpsNmeaDeviceName.get(), std::string(256, 'd'));
}

TEST_F(DecoderHostTest, BuildsTheTwoHistoriesAndHandsTheirHooksToTheDecodingSide)
{
    auto host = makeHost(true);
    // The host returns a more general type; the cast gives null if the object behind it is not a
    // SampleHistory.
    auto* player = dynamic_cast<web::SampleHistory*>(host->sampleHistory(0));
    auto* output = dynamic_cast<web::SampleHistory*>(host->sampleHistory(1));
    ASSERT_NE(player, nullptr);
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(player->hasEvents());
    EXPECT_FALSE(output->hasEvents());
    EXPECT_EQ(player->sampleRate(), 192000.0f);
    ASSERT_NE(spy->playerTap, nullptr);
    ASSERT_NE(spy->outputTap, nullptr);

    const float block[] = {0.5f, -0.25f};
    // Samples are stored scaled by 32768, so 0.5 becomes 16384 and -0.25 becomes -8192. The output
    // tap gets only the second sample, which shows that each tap feeds its own history.
    spy->playerTap->onSamples(block, 2);
    spy->outputTap->onSamples(block + 1, 1);
    EXPECT_EQ(player->writePosition(), 2);
    EXPECT_EQ(player->sampleAt(0), 16384.0f);
    EXPECT_EQ(output->writePosition(), 1);
    EXPECT_EQ(output->sampleAt(0), -8192.0f);
}

TEST(RunningDefaults, ShortDropThresholdsAreFractionsLikeTheirSettings)
{
    // The settings hold the thresholds as fractions of the 180 s window;
    // the running values agree before the first application.
    QuillmuxInstanceConfig config;
    // No host is involved: both objects are compared as constructed, so changing one default
    // without the other fails here.
    DecoderSettings settings;
    EXPECT_EQ(config.qmuxDecoderBackupPlayerSilenceOnAbove.load(), settings.qmuxDecoderBackupPlayerSilenceOnAbove);
    EXPECT_EQ(config.qmuxDecoderBackupPlayerSilenceOffBelow.load(), settings.qmuxDecoderBackupPlayerSilenceOffBelow);
}

} // namespace
