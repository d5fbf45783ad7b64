/*
 * Checks the parameter that wraps an error list: its identity, its change marks per session and
 * its serialised bytes. Edits arrive through add and dismiss or directly through errorList(), and
 * both ways must mark the sessions. Taking a mark clears it, so the order of takes and edits
 * matters in each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "params/param_error_list.h"
#include "support/params/fake_param_owner.h"

namespace {

class ErrorListParam : public ::testing::Test {
protected:
    FakeParamOwner owner;
    PKarvexKoekError list{&owner, owner.textBuffers()};

    // takeChanged stands left of the || on purpose: the other way round, the first mark found
    // would short-circuit the rest and leave their marks set.
    bool takeAll()
    {
        bool any = false;
        for (int s = 0; s < kSessionCount; ++s)
            any = list.takeChanged(s) || any;
        return any;
    }
};

TEST_F(ErrorListParam, IdentityAndNoSettingsKey)
{
    EXPECT_EQ(list.id(), 11086);
    EXPECT_EQ(list.typeCode(), ParamType::ErrorList);
    EXPECT_FALSE(list.isSaved());
    EXPECT_FALSE(list.hasValue());
}

TEST_F(ErrorListParam, ChangesMarkEverySession)
{
    list.add("abcde", 0);
    for (int s = 0; s < kSessionCount; ++s)
        EXPECT_TRUE(list.takeChanged(s));
    // Neither 64 nor -2 names an entry to dismiss, so no session is marked.
    list.dismiss(64);
    list.dismiss(-2);
    EXPECT_FALSE(takeAll());
    list.dismiss(0);
    EXPECT_TRUE(takeAll());
    list.dismiss(-1);   // nothing left in use
    EXPECT_FALSE(takeAll());
}

TEST_F(ErrorListParam, SerialisesIntoTheSessionBuffer)
{
    list.add("abcde", 0);
    std::size_t length = 0;
    const std::uint8_t* bytes = list.serialize(7, length);
    ASSERT_EQ(length, 264u);
    const std::vector<std::uint8_t> head(bytes, bytes + 16);
    // The bytes 0, 6 are the text length, high byte first: five letters plus the closing zero.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 1, 0, 6, 'a', 'b', 'c', 'd', 'e', 0, 0, 1, 0, 0};
    EXPECT_EQ(head, expected);
    std::size_t other = 0;
    EXPECT_NE(list.serialize(8, other), bytes);   // each session has its own buffer
    // A session number without a buffer gives null, and the length is set to 0.
    EXPECT_EQ(list.serialize(31, other), nullptr);
    EXPECT_EQ(other, 0u);
}

TEST_F(ErrorListParam, StatusRingEditsThroughTheListAlsoMark)
{
    list.errorList().replaceByCode(6, "Input level low", 6);
    EXPECT_TRUE(takeAll());
    EXPECT_EQ(list.errorList().entry(0).count, 1);
}

} // namespace
