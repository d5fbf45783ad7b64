#include <set>

#include <gtest/gtest.h>

#include "web/web_sessions.h"

using web::WebSessions;

namespace {

TEST(WebSessions, FreeSlotsFirstThenTheOldest)
{
    int32_t next = 100;
    WebSessions sessions([&] { return next++; });
    std::set<int32_t> ids;
    for (int k = 0; k < WebSessions::kSlotCount; ++k) {
        const int32_t id = sessions.allocate();
        ids.insert(id);
        EXPECT_EQ(sessions.lookup(id), 2 * k + 3);
    }
    EXPECT_EQ(ids.size(), 13u);
    // Slot 5 and 8 both looked up least recently: ages 9 and 9 -> lower slot wins.
    for (int k = 0; k < WebSessions::kSlotCount; ++k)
        sessions.slot(k).age = 1;
    sessions.slot(2).age = 7;
    sessions.slot(5).age = 9;
    sessions.slot(8).age = 9;
    const int32_t replacedId = sessions.slot(5).id;
    const int32_t id = sessions.allocate();
    EXPECT_EQ(sessions.slot(5).id, id);
    EXPECT_EQ(sessions.slot(5).lastButtonPress, 0);
    EXPECT_EQ(sessions.lookup(replacedId), -1);
}

TEST(WebSessions, LookupAgesEveryUsedSlot)
{
    WebSessions sessions([] { return 7; });
    const int32_t a = sessions.allocate();
    const int32_t b = sessions.allocate();
    EXPECT_EQ(b, a + 1); // the same random number is raised until unique
    sessions.lookup(a);
    sessions.lookup(a);
    EXPECT_EQ(sessions.slot(0).age, 0);
    EXPECT_EQ(sessions.slot(1).age, 2);
    EXPECT_EQ(sessions.lookup(12345), -1);
    EXPECT_EQ(sessions.slot(1).age, 3);
    EXPECT_EQ(sessions.slot(2).age, -1);
    // A negative id never claims a free slot.
    EXPECT_EQ(sessions.lookup(-1), -1);
    EXPECT_EQ(sessions.slot(2).age, -1);
}

TEST(WebSessions, DefaultIdsAreInRange)
{
    WebSessions sessions;
    const int32_t id = sessions.allocate();
    EXPECT_GE(id, 0);
    EXPECT_LE(id, 32767);
}

} // namespace
