/*
 * Presses the two StreamKeyButtons actions, set key and set password, against fake parameters and
 * a test instance. The tests compare the next key in the config with the key parameter, look at
 * whether the typed text was cleared or kept, and count apply calls. Where a key is accepted, the
 * status messages and the log are also searched for the secret.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/stream_key_buttons.h"
#include "support/net/test_instance.h"
#include "support/params/model_fakes.h"

namespace {

using app::StreamKeyButtons;

class StreamKeyButtonsTest : public ::testing::Test {
protected:
    std::string text(int id) { return fakes.at(id).valueText(0); }
    void type(int id, const char* value) { fakes.at(id).setValueText(0, value); }

    // Call it after the action, with a non-empty secret: an empty string is found in every line
    // and would fail them all. The search is case-sensitive, so pass the key exactly as it was
    // stored.
    void expectNoSecretAnywhere(const std::string& secret)
    {
        for (const std::string& line : instance.statusTexts())
            EXPECT_EQ(line.find(secret), std::string::npos) << "status message shows a secret: " << line;
        for (const auto& line : instance.flushedLog().lines())
            EXPECT_EQ(line.text.find(secret), std::string::npos) << "log shows a secret: " << line.text;
    }

    nettest::TestInstance instance;
    ModelOnFakes fakes;
    // Built from the two members above, so it has to stay declared after them.
    StreamKeyButtons buttons{fakes.model(), fakes.top(), instance.config()};
};

TEST_F(StreamKeyButtonsTest, TypedKeyBecomesTheNextKeyAndTheSavedKey)
{
    type(StreamKeyButtons::kTypedKeyParameterId, "A00FFCB190FA3D22400B31F2C7A18CBC");
    // Read after typing, so that only applies made by the action count.
    const int before = fakes.host().applyCalls;
    buttons.setStreamKeyAction(0);
    EXPECT_EQ(instance.config().nextStreamKey.get(), "A00FFCB190FA3D22400B31F2C7A18CBC");
    EXPECT_EQ(text(StreamKeyButtons::kKeyParameterId), "A00FFCB190FA3D22400B31F2C7A18CBC");
    EXPECT_EQ(text(StreamKeyButtons::kTypedKeyParameterId), "");
    EXPECT_GT(fakes.host().applyCalls, before);
    expectNoSecretAnywhere("A00FFCB190FA3D22400B31F2C7A18CBC");
}

TEST_F(StreamKeyButtonsTest, BadOrEmptyTypedKeysChangeNothing)
{
    // 31 digits, then 32 characters ending in a non-hex X, then nothing.
    for (const char* typed : {"A0B1C2D3E4F5061728394A5B6C7D8E9", "A0B1C2D3E4F5061728394A5B6C7D8E9X", ""}) {
        type(StreamKeyButtons::kTypedKeyParameterId, typed);
        const int before = fakes.host().applyCalls;
        buttons.setStreamKeyAction(0);
        EXPECT_EQ(instance.config().nextStreamKey.get(), "") << typed;
        EXPECT_EQ(text(StreamKeyButtons::kKeyParameterId), "") << typed;
        EXPECT_EQ(text(StreamKeyButtons::kTypedKeyParameterId), typed) << "the typed text stays";
        EXPECT_EQ(fakes.host().applyCalls, before) << typed;
    }
    // Only the two malformed keys were reported; an empty one is refused quietly.
    EXPECT_EQ(instance.statusCount("Failed to decode stream protection key, incorrect length"), 2u);
}

TEST_F(StreamKeyButtonsTest, PasswordDerivesTheKeyWithoutShowingIt)
{
    type(StreamKeyButtons::kPasswordParameterId, "transmitter site 7");
    buttons.setStreamPasswordAction(0);
    // A pinned result: changing how a password becomes a key fails here.
    EXPECT_EQ(instance.config().nextStreamKey.get(), "9dbd44b8c36b308bd1d30c1f747c932d");
    EXPECT_EQ(text(StreamKeyButtons::kKeyParameterId), "9dbd44b8c36b308bd1d30c1f747c932d");
    EXPECT_EQ(text(StreamKeyButtons::kPasswordParameterId), "");
    EXPECT_EQ(instance.statusCount("New authentication key"), 1u);
    expectNoSecretAnywhere("9dbd44b8c36b308bd1d30c1f747c932d");
    expectNoSecretAnywhere("transmitter site 7");
}

TEST_F(StreamKeyButtonsTest, EmptyPasswordIsRefusedButTheSettingsAreApplied)
{
    const int before = fakes.host().applyCalls;
    buttons.setStreamPasswordAction(0);
    EXPECT_EQ(instance.config().nextStreamKey.get(), "");
    EXPECT_EQ(text(StreamKeyButtons::kKeyParameterId), "");
    // Unlike a refused typed key, which leaves the count unchanged.
    EXPECT_GT(fakes.host().applyCalls, before);
    EXPECT_EQ(instance.statusCount("the password is empty"), 1u);
}

} // namespace
