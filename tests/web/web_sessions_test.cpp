#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "web/web_sessions.h"

using web::WebSessions;

namespace {

constexpr uint32_t kOperator = 0x7F000001u; // 127.0.0.1
constexpr uint32_t kColleague = 0x7F000002u; // 127.0.0.2
constexpr uint32_t kThird = 0x7F000003u;

// Live slots each address holds.
int heldBy(const WebSessions& sessions, uint32_t client)
{
    int count = 0;
    for (int k = 0; k < WebSessions::kSlotCount; ++k)
        count += sessions.slot(k).holder == client && sessions.slot(k).age >= 0 ? 1 : 0;
    return count;
}

TEST(WebSessions, FreeSlotsFirstThenTheOldestQuietOne)
{
    int32_t next = 100;
    auto now = WebSessions::Clock::time_point{} + std::chrono::hours(1);
    WebSessions sessions([&] { return next++; }, [&] { return now; });
    std::set<int32_t> ids;
    for (int k = 0; k < WebSessions::kSlotCount; ++k) {
        const int32_t id = sessions.allocate(kOperator);
        ids.insert(id);
        EXPECT_EQ(sessions.lookup(id), 2 * k + 3);
    }
    EXPECT_EQ(ids.size(), 13u);
    // Every page made a request within the last minute: no slot is taken.
    now += std::chrono::seconds(59);
    EXPECT_EQ(sessions.allocate(kOperator), WebSessions::kNoFreeSlot);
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
    const int32_t id = sessions.allocate(kOperator);
    EXPECT_EQ(sessions.slot(5).id, id);
    EXPECT_EQ(sessions.slot(5).lastButtonPress, 0);
    EXPECT_EQ(sessions.lookup(replacedId), -1);
    EXPECT_EQ(sessions.lookup(sessions.slot(2).id), 7);
}

TEST(WebSessions, LiveSessionsAreSharedAmongAddresses)
{
    int32_t next = 100;
    const auto now = WebSessions::Clock::time_point{} + std::chrono::hours(1);
    WebSessions sessions([&] { return next++; }, [&] { return now; });
    // One host opens every session and keeps polling them, slot 0 first.
    for (int k = 0; k < WebSessions::kSlotCount; ++k)
        ASSERT_GE(sessions.allocate(kColleague), 0);
    for (int k = 0; k < WebSessions::kSlotCount; ++k)
        sessions.lookup(sessions.slot(k).id);
    EXPECT_EQ(sessions.allocate(kColleague), WebSessions::kNoFreeSlot) << "no more for the host that holds all";

    // The operator holds none: it takes the quietest session of that host.
    const int32_t quietest = sessions.slot(0).id;
    const int32_t operatorId = sessions.allocate(kOperator);
    ASSERT_GE(operatorId, 0);
    EXPECT_EQ(sessions.slot(0).id, operatorId);
    EXPECT_EQ(sessions.lookup(quietest), -1);
    EXPECT_EQ(sessions.lookup(sessions.slot(1).id), 5) << "only one session was ended";
    // The host cannot take it back, however often it asks.
    EXPECT_EQ(sessions.allocate(kColleague), WebSessions::kNoFreeSlot);
    EXPECT_EQ(sessions.lookup(operatorId), 3);

    // More pages of the operator take from the host until neither holds two
    // more than the other; then neither takes from the other.
    while (sessions.allocate(kOperator) >= 0) {
    }
    EXPECT_EQ(heldBy(sessions, kOperator), 6);
    EXPECT_EQ(heldBy(sessions, kColleague), 7);
    EXPECT_EQ(sessions.allocate(kColleague), WebSessions::kNoFreeSlot);
    EXPECT_EQ(sessions.allocate(kOperator), WebSessions::kNoFreeSlot);

    // A third address gets one from the host holding the most, then from
    // whichever of the two holds the quietest session.
    ASSERT_GE(sessions.allocate(kThird), 0);
    EXPECT_EQ(heldBy(sessions, kColleague), 6);
    for (int k = 0; k < WebSessions::kSlotCount; ++k)
        sessions.slot(k).age = sessions.slot(k).holder == kOperator ? 40 + k : k;
    ASSERT_GE(sessions.allocate(kThird), 0);
    EXPECT_EQ(heldBy(sessions, kOperator), 5);
    EXPECT_EQ(heldBy(sessions, kColleague), 6);
    EXPECT_EQ(heldBy(sessions, kThird), 2);
}

TEST(WebSessions, AnAddressWithoutASessionAlwaysGetsOne)
{
    const auto now = WebSessions::Clock::time_point{} + std::chrono::hours(1);
    WebSessions sessions({}, [&] { return now; });
    for (uint32_t host = 1; host <= WebSessions::kSlotCount; ++host)
        ASSERT_GE(sessions.allocate(0x0A000000u + host), 0);
    // Thirteen hosts with one each: a fourteenth still gets one (the
    // quietest), and the host it came from gets one back in turn.
    sessions.slot(4).age = 9;
    ASSERT_GE(sessions.allocate(0x0A0000FFu), 0);
    EXPECT_EQ(sessions.slot(4).holder, 0x0A0000FFu);
    EXPECT_GE(sessions.allocate(0x0A000005u), 0);
    EXPECT_EQ(sessions.allocate(0x0A000005u), WebSessions::kNoFreeSlot) << "one each is the share";
}

TEST(WebSessions, LookupAgesEveryUsedSlot)
{
    WebSessions sessions([] { return 7; });
    const int32_t a = sessions.allocate(kOperator);
    const int32_t b = sessions.allocate(kOperator);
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
    const int32_t id = sessions.allocate(kOperator);
    EXPECT_GE(id, 0);
    EXPECT_LE(id, 32767);
}

} // namespace
