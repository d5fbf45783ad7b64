/*
 * Drives the decoder controller against a spy decoding side and compares the start, stop and sound
 * card calls that the spy records. A request only sets the wanted state and the control thread
 * carries it out, so the tests that start the thread wait for the request before they look at the
 * record. The fixture shares that record with the spy, which keeps it readable after the
 * controller is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/controller.h"
#include "support/app/decoding_spies.h"
#include "support/net/test_instance.h"

namespace {

using Calls = std::vector<std::string>;
using testing_support::SpyDecodingSide;

class ControllerThreadTest : public ::testing::Test {
protected:
    // Each spy the factory builds writes to the same record. The controller is declared after the
    // instance, so it is destroyed first, while the config it was given still exists.
    void make()
    {
        controller = std::make_unique<app::QuillmuxStandaloneDecoderController>(
            instance.config(), [this] { return std::make_unique<SpyDecodingSide>(side); });
    }

    nettest::TestInstance instance;
    std::shared_ptr<testing_support::DecodingRecord> side = std::make_shared<testing_support::DecodingRecord>();
    std::unique_ptr<app::QuillmuxStandaloneDecoderController> controller;
};

TEST_F(ControllerThreadTest, OnlyTransitionsReachEnableAndDisable)
{
    make();
    controller->startControlThread();
    controller->requestDecoding(true);
    ASSERT_TRUE(controller->awaitRequestCarriedOut());
    controller->requestDecoding(true); // no change: nothing happens
    ASSERT_TRUE(controller->awaitRequestCarriedOut());
    controller->requestDecoding(false);
    ASSERT_TRUE(controller->awaitRequestCarriedOut());
    EXPECT_EQ(side->taken(), (Calls{"start sink", "start receiver", "stop sink", "stop receiver"}));
    EXPECT_FALSE(controller->carriedOutState());
}

TEST_F(ControllerThreadTest, QuickRequestsBeforeTheThreadWakesEndInTheLastState)
{
    make();
    // Off then on before any pass: one enable.
    controller->requestDecoding(false);
    // The thread is not running yet, so this overwrites the request above and the first pass sees
    // only "on".
    controller->requestDecoding(true);
    controller->startControlThread();
    ASSERT_TRUE(controller->awaitRequestCarriedOut());
    EXPECT_EQ(side->taken(), (Calls{"start sink", "start receiver"}));
    EXPECT_TRUE(controller->carriedOutState());
}

TEST_F(ControllerThreadTest, RequestsEqualToTheCurrentStateCallNothing)
{
    make();
    controller->requestDecoding(true);
    // On and back to off before the first pass leaves the wanted state equal to the current one,
    // so the thread has nothing to carry out.
    controller->requestDecoding(false);
    controller->startControlThread();
    ASSERT_TRUE(controller->awaitRequestCarriedOut());
    controller.reset();
    // Only the teardown's disable, which finds the chain there but never started.
    EXPECT_EQ(side->taken(), (Calls{"stop sink", "stop receiver"}));
}

TEST_F(ControllerThreadTest, WithoutASinkEachTransitionLogsOnceAndStartsNothing)
{
    make();
    side->setSink(false);
    controller->startControlThread();
    controller->requestDecoding(true);
    ASSERT_TRUE(controller->awaitRequestCarriedOut());
    // Same state as before, hence no transition and no second log line.
    controller->requestDecoding(true);
    ASSERT_TRUE(controller->awaitRequestCarriedOut());
    ASSERT_TRUE(instance.log().waitFor("Attempt to enable Quillmux without setting sink mode!"));
    EXPECT_EQ(instance.log().count("Attempt to enable Quillmux without setting sink mode!"), 1u);
    EXPECT_TRUE(side->taken().empty());
}

TEST_F(ControllerThreadTest, DestroyingWhileTheThreadWaitsJoinsItThenDisables)
{
    make();
    controller->startControlThread();
    controller->requestDecoding(true);
    ASSERT_TRUE(controller->awaitRequestCarriedOut());
    controller.reset(); // the thread waits on its semaphore here
    EXPECT_EQ(side->taken(), (Calls{"start sink", "start receiver", "stop sink", "stop receiver"}));
}

TEST_F(ControllerThreadTest, SoundcardChangesCarryTheGpsModeAndTheRequestedState)
{
    make();
    controller->changeSoundcard(3);
    instance.config().qmuxGpsStampingEnabled = true;
    controller->requestDecoding(true);
    // No control thread runs in this test, so "started" in the second entry reflects the requested
    // state, not one carried out.
    controller->changeSoundcard(-2);
    EXPECT_EQ(side->taken(), (Calls{"soundcard 3", "soundcard -2 gps started"}));
}

} // namespace
