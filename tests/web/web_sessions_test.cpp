#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "web/web_sessions.h"

using web::WebSessions;

namespace {

TEST(WebSessions, FreeSlotsFirstThenTheOldestQuietOne)
{
    int32_t next = 100;
    auto now = WebSessions::Clock::time_point{} + std::chrono::hours(1);
    WebSessions sessions([&] { return next++; }, [&] { return now; });
    std::set<int32_t> ids;
    for (int k = 0; k < WebSessions::kSlotCount; ++k) {
        const int32_t id = sessions.allocate();
        ids.insert(id);
        EXPECT_EQ(sessions.lookup(id), 2 * k + 3);
    }
    EXPECT_EQ(ids.size(), 13u);
    // Every page made a request within the last minute: no slot is taken.
    now += std::chrono::seconds(59);
    EXPECT_EQ(sessions.allocate(), WebSessions::kNoFreeSlot);
    for (int k = 0; k < WebSessions::kSlotCount; ++k)
        EXPECT_EQ(sessions.lookup(sessions.slot(k).id), 2 * k + 3) << "slot " << k << " survived";

    // A minute later only slot 2 polled again: among the quiet ones the
    // oldest goes, and of equal ages the lower slot; the live slot 2 never,
    // though its age is the highest.
    now += std::chrono::seconds(61);
    sessions.lookup(sessions.slot(2).id);
    for (int k = 0; k < WebSessions::kSlotCount; ++k)
        sessions.slot(k).age = 1;
    sessions.slot(2).age = 50;
    sessions.slot(5).age = 9;
    sessions.slot(8).age = 9;
    const int32_t replacedId = sessions.slot(5).id;
    const int32_t id = sessions.allocate();
    EXPECT_EQ(sessions.slot(5).id, id);
    EXPECT_EQ(sessions.slot(5).lastButtonPress, 0);
    EXPECT_EQ(sessions.lookup(replacedId), -1);
    EXPECT_EQ(sessions.lookup(sessions.slot(2).id), 7);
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
