// The stream status object: the texts it reports, loss-event accounting, the
// sender table and the buffer-level history.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "status/instance_config.h"
#include "status/quillmux_status.h"
#include "support/platform/scoped_time_zone.h"
#include "support/platform/scoped_wall_clock.h"

using testing_support::ScopedTimeZone;
using testing_support::ScopedWallClock;
using testing_support::unix100nsUtc;

namespace {

// The fixed wall clock and UTC zone of the fixture produce exactly these 20 characters in front of
// each message. The helpers below cut them off by length without comparing them; only
// EveryReportCarriesItsTypeAndKey checks the content.
constexpr const char* kPrefix = "2024/05/06 07:08:09 ";

// Turns the sender callbacks into strings in one shared list, so a test can check which callbacks
// ran, for which address and in what order. The tests clear the list between steps.
class SpyStatus : public StandaloneQuillmuxStatus {
public:
    using StandaloneQuillmuxStatus::StandaloneQuillmuxStatus;
    void senderAdded(const char* text) override { calls.push_back(std::string("added ") + text); }
    void senderLost(const char* text) override { calls.push_back(std::string("lost ") + text); }
    void senderBack(const char* text) override { calls.push_back(std::string("back ") + text); }
    void senderTableFull() override { calls.emplace_back("full"); }
    std::vector<std::string> calls;
};

// Zone and clock are declared first, so they are in force before any report is stamped. The status
// object keeps working on config through the pointer it gets, so config must be declared before it
// and outlive it.
struct StatusObjectFixture : ::testing::Test {
    ScopedTimeZone utc{"UTC"};
    ScopedWallClock wall{unix100nsUtc(2024, 5, 6, 7, 8, 9)};
    QuillmuxInstanceConfig config;
    ErrorList list;
    SpyStatus status{&config};

    // With the list attached, reports arrive there as counted entries, which is where textFor and
    // allTexts look. Without it they would be found in the ring of config.statusMessages instead.
    StatusObjectFixture() { config.statusMessages.attachErrorList(&list); }

    // Text of the entry with this code, without the time prefix ("" if none).
    std::string textFor(int32_t code) const
    {
        // The first match in slot order wins. When two live entries share a code, the later one
        // stays hidden here, and a test has to use allTexts to see it.
        for (int i = 0; i < ErrorList::kSlotCount; ++i) {
            const auto entry = list.entry(i);
            // A slot is in use only while its count is above zero, so the code of an unused slot
            // must not be compared.
            if (entry.count > 0 && entry.code == code)
                return entry.text.substr(std::strlen(kPrefix));
        }
        return {};
    }
    // The result follows slot order and skips unused slots. Tests that index it, or take back(),
    // rely on new entries landing behind the older ones.
    std::vector<std::string> allTexts() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < ErrorList::kSlotCount; ++i)
            if (list.entry(i).count > 0)
                out.push_back(list.entry(i).text.substr(std::strlen(kPrefix)));
        return out;
    }
};

// Builds the address in zeroed storage and returns it by value. The caller must keep that object
// alive while it passes a pointer to it, together with the length of a sockaddr_in.
sockaddr_storage ipv4(const char* address, uint16_t port)
{
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, address, &v4.sin_addr);
    return storage;
}

// Flow label and scope id stay zero, so two results for the same address text differ only in their
// port.
sockaddr_storage ipv6(const char* address, uint16_t port)
{
    sockaddr_storage storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &v6.sin6_addr);
    return storage;
}

} // namespace

TEST_F(StatusObjectFixture, OutageTexts)
{
    // 59 and 60 lie on either side of the switch to minutes. The running outage pads its seconds
    // (1m00s), while the stream-back text does not (65 gives 1m5s).
    status.noPacketsFor(59);
    EXPECT_EQ(textFor(kKeyNoPackets), "Receiving no Quillmux packets since 59s");
    // Reception state 2 stands during the outage, and streamBack sets it to 1.
    EXPECT_EQ(config.receptionState.load(), 2);
    status.noPacketsFor(60);
    EXPECT_EQ(textFor(kKeyNoPackets), "Receiving no Quillmux packets since 1m00s");
    status.streamBack(65, 3);
    EXPECT_EQ(textFor(kKeyStreamBack),
              "Received no Quillmux packets during 1m5s - Stream is back (received 3 undecodable packets in the "
              "meantime)");
    EXPECT_EQ(textFor(kKeyNoPackets), ""); // replaced by the stream-back message
    EXPECT_EQ(config.receptionState.load(), 1);
    status.streamBack(59, 0); // no outage entry left to replace: a new entry
    EXPECT_EQ(allTexts().size(), 2u);
    EXPECT_EQ(allTexts().back(),
              "Received no Quillmux packets during 59s - Stream is back (received 0 undecodable packets in the "
              "meantime)");
}

TEST_F(StatusObjectFixture, EventTexts)
{
    // The argument counts from zero and the text from one, so 2 is reported as version 3.
    status.wrongStreamVersion(2);
    EXPECT_EQ(textFor(kKeyWrongStreamVersion),
              "Packet received is from a different version of Quillmux! Packet version is 3. Cannot decode.");
    // 50 ms of a 200 ms buffer is 25.00% full.
    status.bufferOutOfRange(50.0f, 200.0f);
    status.outputBufferFull();
    status.lateSilence(1500.0f);
    // The level is a fraction of full scale, and the advice is its distance from 100%: 1.25 gives
    // 125% and 25% too much, 0.5 gives 50% and 50% too little.
    status.checkInputLevel(true, 1.25f);
    EXPECT_EQ(textFor(kKeyInputLevel), "Input level too high! Measured 125.00%, decrease input gain with 25.00%.");
    status.checkInputLevel(true, 0.5f);
    EXPECT_EQ(textFor(kKeyInputLevel), "Input level too low! Measured 50.00%, increase input gain with 50.00%.");
    status.checkInputLevel(false, 0.9f);
    EXPECT_EQ(textFor(kKeyInputLevel), "Input level is now OK. Measured 90.00%");
    const auto texts = allTexts();
    // The three input level reports share one key and so one entry, which makes five entries from
    // seven reports. The check has to stop the test on failure because the lines below index the
    // vector.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[1], "Buffer out of range (25.00% / 50ms full) - resetting");
    EXPECT_EQ(texts[2], "MPX Output buffer full, overwriting samples");
    EXPECT_EQ(texts[3], "Audio loss\nPackets arrived too late\n1.500 Seconds of silence");
}

TEST_F(StatusObjectFixture, LossEventCountsEachMissingPositionOfAGap)
{
    status.startStatisticsPeriod(1000, 5000);
    const int32_t key = lossEventKey(0);
    EXPECT_EQ(textFor(key), "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 0.000 seconds of "
                            "silence\n1000 - 5000");
    // Positions 3040, 5080 and 7120: only the first lies in the event.
    status.packetsExpected(1000, 1000 + 3 * 2040);
    EXPECT_EQ(status.lossRecord(0).missing, 1);
    status.packetsExpected(1000, 1000 + 2039); // less than one packet: nothing
    EXPECT_EQ(status.lossRecord(0).missing, 1);
    // Both positions lie inside the event, which takes the count from 1 to 3.
    status.packetsExpected(0, 2 * 2040); // 2040 and 4080
    EXPECT_EQ(status.lossRecord(0).missing, 3);

    // A resolved packet moves out of the missing count: 3 missing becomes 1 after this call and
    // the one for 4080. The last argument decides whether it is counted as too late or as
    // recovered but too late.
    status.packetResolved(3040, 0.0f, false);
    status.setCpuLoadHigh(true);
    status.packetResolved(4080, 0.0f, true);
    status.addSilence(250.0f, 5000 + 5111); // just inside the slack after the end
    EXPECT_EQ(textFor(key), "Audio loss\n1 Packets missing / 1 Packets too late / 1 Recovered but too late\nPlayed "
                            "0.250 seconds of silence\n1000 - 5000 \nCPU load possibly too high");
    // One position further than the call before, the silence no longer changes the event and is
    // reported as a late-silence message of its own.
    status.addSilence(100.0f, 5000 + 5112); // belongs to no event
    EXPECT_EQ(allTexts().back(), "Audio loss\nPackets arrived too late\n0.100 Seconds of silence");
}

TEST_F(StatusObjectFixture, WithoutRecoveredPacketsTheSuffixHasNoBlank)
{
    // Here the flag is set before the event opens, so the suffix must already be in its first
    // text. In the previous test it was raised while the event was open.
    status.setCpuLoadHigh(true);
    status.startStatisticsPeriod(10, 20);
    EXPECT_EQ(textFor(lossEventKey(0)), "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 0.000 seconds of "
                                        "silence\n10 - 20\nCPU load possibly too high");
}

TEST_F(StatusObjectFixture, StreamSwitchHidesOnlyItsOwnJump)
{
    status.switchingStream();
    status.startStatisticsPeriod(100, 200); // the switch's jump: not reported
    EXPECT_EQ(allTexts(), std::vector<std::string>{"Switching to another stream"});
    // The hidden period still used up event number 0, so this one is found under number 1, and the
    // list holds just the switch message and this event.
    status.startStatisticsPeriod(300, 400);
    EXPECT_EQ(allTexts().size(), 2u);
    EXPECT_NE(textFor(lossEventKey(1)), "");
}

TEST_F(StatusObjectFixture, LossEventsNeverReplaceTheFixedConditions)
{
    status.checkInputLevel(true, 1.5f);
    status.wrongStreamVersion(0);
    // Eight separate periods, 1000 - 1010 up to 8000 - 8010, take the keys 0 to 7. Together with
    // the two fixed conditions the list must hold ten entries at once.
    for (int i = 0; i < 8; ++i)
        status.startStatisticsPeriod(1000 * (i + 1), 1000 * (i + 1) + 10);
    EXPECT_EQ(textFor(kKeyInputLevel), "Input level too high! Measured 150.00%, decrease input gain with 50.00%.");
    EXPECT_NE(textFor(kKeyWrongStreamVersion), "");
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(textFor(lossEventKey(i)), "") << i;
    status.checkInputLevel(false, 1.0f);
    EXPECT_NE(textFor(lossEventKey(3)), ""); // and the other way round
}

TEST_F(StatusObjectFixture, SenderTableTracksTenHostsAndExpiresAfterFiveSeconds)
{
    platform::ManualSteadyClock steady(1'000'000'000);
    // The installed clock is global and points at a local object, so it has to be uninstalled
    // before this test ends.
    platform::installSteadyClock(&steady);
    // Ten hosts fill the table and give ten "added" calls; the eleventh finds no slot and gives
    // the single "full".
    for (int i = 1; i <= 11; ++i) {
        const std::string address = "192.0.2." + std::to_string(i);
        const auto sender = ipv4(address.c_str(), 5000);
        status.packetReceivedFrom(reinterpret_cast<const sockaddr*>(&sender), sizeof(sockaddr_in));
    }
    EXPECT_EQ(status.calls.size(), 11u);
    EXPECT_EQ(status.calls.front(), "added 192.0.2.1");
    EXPECT_EQ(status.calls.back(), "full");
    status.calls.clear();

    // Another port of a known IPv4 host is the same sender.
    const auto samehost = ipv4("192.0.2.1", 6000);
    steady.advance(5'000'000'000);
    status.packetReceivedFrom(reinterpret_cast<const sockaddr*>(&samehost), sizeof(sockaddr_in));
    EXPECT_TRUE(status.calls.empty()); // 5.0 s of silence is not yet "lost"
    steady.advance(1);
    status.packetReceivedFrom(reinterpret_cast<const sockaddr*>(&samehost), sizeof(sockaddr_in));
    EXPECT_EQ(status.calls.size(), 9u); // senders 2..10 expire
    EXPECT_EQ(status.calls[0], "lost 192.0.2.2");
    status.calls.clear();

    const auto eleventh = ipv4("192.0.2.11", 5000);
    // A lost sender keeps its slot until a newcomer needs it, so there is room now although all
    // ten slots have been used. Taking over the slot brings no further call for the old host.
    status.packetReceivedFrom(reinterpret_cast<const sockaddr*>(&eleventh), sizeof(sockaddr_in));
    EXPECT_EQ(status.calls, std::vector<std::string>{"added 192.0.2.11"});
    status.calls.clear();
    // The newcomer took the slot idle longest (192.0.2.2's); 192.0.2.3 still
    // has its slot and comes back.
    const auto third = ipv4("192.0.2.3", 5000);
    status.packetReceivedFrom(reinterpret_cast<const sockaddr*>(&third), sizeof(sockaddr_in));
    EXPECT_EQ(status.calls, std::vector<std::string>{"back 192.0.2.3"});
    status.calls.clear();

    // For IPv6 the port takes part: the same address on another port is new.
    const auto a = ipv6("2001:db8::1", 5000);
    const auto b = ipv6("2001:db8::1", 5001);
    status.packetReceivedFrom(reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in6));
    status.packetReceivedFrom(reinterpret_cast<const sockaddr*>(&b), sizeof(sockaddr_in6));
    // The reported text leaves out the port, so two different senders show up as the same string.
    EXPECT_EQ(status.calls, (std::vector<std::string>{"added 2001:db8::1", "added 2001:db8::1"}));
    platform::installSteadyClock(nullptr);

    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    char text[65];
    QuillmuxStatus::addressText(unknown, text);
    EXPECT_STREQ(text, "IP Family invalid");
}

TEST_F(StatusObjectFixture, BufferLevelsAndStateWords)
{
    config.bufferLevels.readPosition.store(1000);
    // Levels are distances from the read position 1000: 5080 gives 4080, 5000 gives 4000 and 5070
    // gives 4070. The two flags select which minimum is updated: recovered, reset or plain. All
    // three positions lie between 4081 and 6120, hence in one period.
    status.bufferLevel(5080, 2040, false, true);
    status.bufferLevel(5000, 2040, false, false);
    status.bufferLevel(5070, 2040, true, false);
    const int slot = config.bufferLevels.slotForTimestamp(5080);
    const auto period = config.bufferLevels.period(slot);
    EXPECT_TRUE(period.hasMinLevel);
    EXPECT_EQ(period.minLevel, 4000);
    EXPECT_EQ(period.minLevelRecovered, 4070);
    EXPECT_EQ(period.minLevelReset, 4080);
    EXPECT_EQ(config.receptionState.load(), 1);
    EXPECT_EQ(config.outputState.load(), 1);

    GpsSyncState state;
    state.lockState = 1;
    state.latestNmeaSecond = 4321;
    status.setSyncState(state);
    EXPECT_EQ(config.gpsSyncState.load().latestNmeaSecond, 4321u);
}

TEST_F(StatusObjectFixture, PacketsThatWaitForAResetPacketNeverCountAsPlaying)
{
    status.waitingForReset(true);
    EXPECT_EQ(config.outputState.load(), 2);
    // A buffer level normally sets both state words to 1. While waiting for a reset, it may change
    // only the reception state.
    status.bufferLevel(5000, 2040, false, false);
    EXPECT_EQ(config.receptionState.load(), 1);
    EXPECT_EQ(config.outputState.load(), 2) << "nothing plays before the reset packet";
    status.waitingForReset(false);
    status.bufferLevel(7040, 2040, false, true);
    EXPECT_EQ(config.outputState.load(), 1);
}

TEST(BufferLevelHistory, PeriodsFollowTheStreamPosition)
{
    BufferLevelHistory history;
    // A period is 2040 positions long and includes its end, so slot 10 covers 18361 to 20400 and
    // 20401 opens slot 11.
    EXPECT_EQ(history.slotForTimestamp(10 * 2040), 10);
    EXPECT_EQ(history.periodEnd.load(), 10u * 2040);
    EXPECT_EQ(history.slotForTimestamp(10 * 2040), 10);      // at periodEnd: the newest
    EXPECT_EQ(history.slotForTimestamp(10 * 2040 + 1), 11);  // one later: a new period
    const uint64_t end = history.periodEnd.load();
    EXPECT_EQ(end, 11u * 2040);
    // The 1024 slots form a ring. 1023 periods back from slot 11 is slot 12, the oldest; 1024 back
    // would be slot 11 again, so it is refused with -1. The larger distances exceed end (22440),
    // and the subtraction wraps below zero; the lookup still works because positions are compared
    // modulo 2^32.
    struct Case {
        uint64_t behind;
        int expected;
    } cases[] = {{1, 11}, {2039, 11}, {2040, 10}, {2041, 10}, {1023u * 2040, (11 - 1023 + 1024) % 1024},
                 {1024u * 2040, -1}, {5'760'000, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(history.slotForTimestamp(end - c.behind), c.expected) << c.behind;
    // Looking up older positions must leave the newest period where it is.
    EXPECT_EQ(history.periodEnd.load(), end);

    // Marks slot 11 so that the jump below can be seen to clear it: the lookup returns the same
    // slot, and only the count going back to 0 tells the two apart.
    history.countRecoveryPacket(end);
    EXPECT_EQ(history.period(11).recoveryPackets, 1);
    // More than 30 s behind is a jump forward that clears every period.
    const int slot = history.slotForTimestamp(end - 5'760'001);
    EXPECT_EQ(slot, 11);
    EXPECT_EQ(history.period(11).recoveryPackets, 0);
    EXPECT_NE(history.periodEnd.load(), end);
}

TEST(BufferLevelHistory, PositionsWrapAt32Bits)
{
    BufferLevelHistory history;
    const uint64_t nearWrap = (uint64_t{1} << 32) - 100;
    const int first = history.slotForTimestamp(nearWrap);
    const uint32_t endBefore = static_cast<uint32_t>(history.periodEnd.load());
    // The subtraction is done in 32 bits, so it holds on both sides of the wrap: an end of 0 gives
    // 0 - 4294967196 = 100.
    EXPECT_LE(endBefore - static_cast<uint32_t>(nearWrap), 2039u);
    // 2040 samples later, past the wrap, is the next period.
    EXPECT_EQ(history.slotForTimestamp(endBefore + uint64_t{2040}), (first + 1) % 1024);
    history.markSilencePlayed(endBefore + uint64_t{2040});
    EXPECT_TRUE(history.period((first + 1) % 1024).silencePlayed);
    EXPECT_LT(history.periodEnd.load(), uint64_t{1} << 32);
}

TEST_F(StatusObjectFixture, ComputedFiguresUseSinglePrecisionLikeTheirInputs)
{
    // Each input is a float and so is the arithmetic on it; only the result
    // is widened for printing. Every one of these inputs prints differently
    // when the sums are done in double.
    status.lateSilence(2.5f);
    status.lateSilence(14.5f);
    status.bufferOutOfRange(29.5f, 400.0f);
    status.startStatisticsPeriod(10, 20);
    // Position 15 lies inside the event 10 - 20, so the silence changes that event's text instead
    // of adding a late-silence message.
    status.addSilence(1234.5f, 15);
    const auto texts = allTexts();
    for (const char* expected : {
             "Audio loss\nPackets arrived too late\n0.002 Seconds of silence",
             "Audio loss\nPackets arrived too late\n0.014 Seconds of silence",
             "Buffer out of range (7.37% / 30ms full) - resetting",
             "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 1.235 seconds of silence\n10 - 20",
         })
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;

    // Level and distance are rounded separately, so their decimals need not agree: 1.23455 prints
    // as 123.46% but 23.45% too high.
    const struct {
        bool outOfRange;
        float level;
        const char* expected;
    } levels[] = {
        {true, 1.23455f, "Input level too high! Measured 123.46%, decrease input gain with 23.45%."},
        {true, 0.33335f, "Input level too low! Measured 33.33%, increase input gain with 66.67%."},
        {false, 0.99995f, "Input level is now OK. Measured 100.00%"},
    };
    for (const auto& c : levels) {
        status.checkInputLevel(c.outOfRange, c.level);
        EXPECT_EQ(textFor(kKeyInputLevel), c.expected);
    }
}

TEST_F(StatusObjectFixture, EveryReportCarriesItsTypeAndKey)
{
    // Before the error list exists the ring keeps type and key, so this is
    // where the severities are visible.
    QuillmuxInstanceConfig buffering;
    StandaloneQuillmuxStatus reporter(&buffering);
    // Several reports share kKeyPlain or kKeyInputLevel, so the key alone does not identify a
    // message. The cases run in table order against one reporter, and their messages pile up in
    // the ring.
    struct Case {
        const char* name;
        std::function<void()> report;
        int32_t type;
        int32_t key;
        const char* fragment; // identifies the message among those with the same key
    } cases[] = {
        {"no packets", [&] { reporter.noPacketsFor(3); }, kStatusWarning, kKeyNoPackets, "since 3s"},
        {"stream back", [&] { reporter.streamBack(3, 0); }, kStatusWarning, kKeyStreamBack, "Stream is back"},
        {"wrong version", [&] { reporter.wrongStreamVersion(1); }, kStatusError, kKeyWrongStreamVersion, "is 2."},
        {"output full", [&] { reporter.outputBufferFull(); }, kStatusCritical, kKeyPlain, "MPX Output"},
        {"out of range", [&] { reporter.bufferOutOfRange(1.0f, 2.0f); }, kStatusWarning, kKeyPlain, "Buffer out"},
        {"late silence", [&] { reporter.lateSilence(1.0f); }, kStatusWarning, kKeyPlain, "too late\n"},
        // (before the switch, whose own jump would not be reported)
        {"loss event", [&] { reporter.startStatisticsPeriod(1, 2); }, kStatusWarning, lossEventKey(0), "1 - 2"},
        {"switching", [&] { reporter.switchingStream(); }, kStatusInfo, kKeyPlain, "Switching"},
        {"level high", [&] { reporter.checkInputLevel(true, 2.0f); }, kStatusWarning, kKeyInputLevel, "high"},
        {"level low", [&] { reporter.checkInputLevel(true, 0.5f); }, kStatusWarning, kKeyInputLevel, "low"},
        {"level ok", [&] { reporter.checkInputLevel(false, 0.5f); }, kStatusInfo, kKeyInputLevel, "now OK"},
    };
    for (const auto& c : cases) {
        c.report();
        int found = -1;
        for (int i = 0; i < StatusMessageRing::kSlotCount; ++i) {
            const StatusMessage m = buffering.statusMessages.slot(i);
            if (m.type != kStatusEmpty && m.key == c.key && std::strstr(m.text, c.fragment) != nullptr)
                found = i;
        }
        // A missing message must end the test here, because -1 is no slot to read.
        ASSERT_GE(found, 0) << c.name;
        const StatusMessage message = buffering.statusMessages.slot(found);
        EXPECT_EQ(message.type, c.type) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with check.
        EXPECT_EQ(std::string(message.text).rfind(kPrefix, 0), 0u) << c.name;
    }
}
