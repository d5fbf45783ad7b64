#include "net/arrival_offset.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint32_t kRate = 192'000;
constexpr int64_t kPacketNs = 10'625'000; // 2,040 samples
constexpr int64_t kStartNs = 1'000'000'000;

// How far ahead of the stream a copy may come and still count as its own:
// kEarlySeconds while the stream keeps its pace; more, by the spread of its
// own packets' arrivals, when the network delays them by varying amounts;
// never more than most of the decoder delay.
TEST(ArrivalOffsetTest, TheEarlyAllowanceWidensWithTheStreamsOwnSpreadUpToMostOfTheDelay)
{
    struct Case {
        const char* name;
        int notes;
        double lateSeconds; // every other packet comes this late
        double delaySeconds;
        double allowance;
    };
    const Case cases[] = {
        {"nothing known", 1, 0.1, 1.0, 0.2},
        {"on its pace", 31, 0.0, 1.0, 0.2},
        {"spread over 0.1 s", 31, 0.1, 1.0, 0.3},
        {"spread over 0.5 s: most of the delay", 31, 0.5, 1.0, 0.6},
        {"spread over 0.3 s at a delay of 0.25 s", 31, 0.3, 0.25, 0.2},
    };
    for (const Case& c : cases) {
        Networking::ArrivalOffset offset;
        for (int i = 0; i < c.notes; ++i) {
            const auto late = static_cast<int64_t>(i % 2 == 1 ? c.lateSeconds * 1e9 : 0.0);
            offset.note(static_cast<uint64_t>(i) * 2040, kStartNs + i * kPacketNs + late, kRate);
        }
        EXPECT_NEAR(offset.earlyAllowance(c.delaySeconds, kRate), c.allowance, 0.001) << c.name;
    }
}

// A copy is early when it comes more than the allowance ahead of the
// reference (the median of the offsets noted), whichever allowance is given.
TEST(ArrivalOffsetTest, ACopyIsEarlyOnlyBeyondTheAllowanceGiven)
{
    Networking::ArrivalOffset offset;
    for (int i = 0; i < 31; ++i)
        offset.note(static_cast<uint64_t>(i) * 2040, kStartNs + i * kPacketNs, kRate);
    const uint64_t next = 31 * 2040;
    const int64_t due = kStartNs + 31 * kPacketNs;
    EXPECT_FALSE(offset.early(next, due - 150'000'000, kRate, 0.2));
    EXPECT_TRUE(offset.early(next, due - 250'000'000, kRate, 0.2));
    EXPECT_FALSE(offset.early(next, due - 250'000'000, kRate, 0.3));
    EXPECT_FALSE(offset.early(next, due + 50'000'000, kRate, 0.0));
    EXPECT_TRUE(offset.early(next, due - 50'000'000, kRate, 0.0));
}

} // namespace
