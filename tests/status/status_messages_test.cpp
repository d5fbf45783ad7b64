// Status messages: the time prefix, outside text taken verbatim, the ring
// before the error list exists, keyed replacement in both modes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "status/status_messages.h"
#include "support/platform/scoped_time_zone.h"
#include "support/platform/scoped_wall_clock.h"

using testing_support::ScopedTimeZone;
using testing_support::ScopedWallClock;
using testing_support::unix100nsUtc;

namespace {

// Each test gets its own zone, clock, ring and list. The zone and the wall clock stay fixed for
// the whole test, so every line formatted in it starts with kPrefix. The ring starts without a
// list, so a test is in buffering mode until it calls attachErrorList.
struct StatusFixture : ::testing::Test {
    ScopedTimeZone utc{"UTC"};
    // The trailing 999 must not round the time up: kPrefix still ends in second 09.
    ScopedWallClock wall{unix100nsUtc(2024, 5, 6, 7, 8, 9, 999)};
    StatusMessageRing ring;
    ErrorList list;

    // Builds a message by hand, past formatStatusLine, so its text has neither prefix nor newline.
    static StatusMessage message(int32_t key, const std::string& text, int32_t type = kStatusWarning)
    {
        StatusMessage m;
        m.type = type;
        m.key = key;
        // string::copy writes no terminator. The limit leaves the last byte alone, and the text
        // ends properly only because StatusMessage starts out zeroed.
        text.copy(m.text, sizeof m.text - 1);
        return m;
    }
    std::string listText(int slot) const { return list.entry(slot).text; }
};

constexpr const char* kPrefix = "2024/05/06 07:08:09 ";

} // namespace

TEST_F(StatusFixture, LineHasLocalTimePrefixAndTextVerbatim)
{
    char line[kStatusTextCapacity];
    // Braces and a percent sign would be altered or rejected if this text were used as a format
    // pattern.
    const std::string text = "Failed to open soundcard stream: Card {0} 100% {{";
    const int length = formatStatusLine(line, text);
    EXPECT_EQ(std::string(line), std::string(kPrefix) + text + "\n");
    // The returned length leaves out the newline that the buffer does hold.
    EXPECT_EQ(length, static_cast<int>(std::string(kPrefix).size() + text.size()));

    // With arguments after it, the text is a pattern and its {} are filled in.
    const int formatted = formatStatusLine(line, "Stream changed bitrate from {} to {}", 128, 256);
    EXPECT_EQ(std::string(line), std::string(kPrefix) + "Stream changed bitrate from 128 to 256\n");
    EXPECT_EQ(formatted, static_cast<int>(std::string(line).size()) - 1);
}

TEST_F(StatusFixture, MessageKeepsAtMost1022CharactersPlusNewlineWhenLong)
{
    const size_t prefix = std::string(kPrefix).size();
    // The prefix is 20 characters, so this is 1002 letters; the next message has 1003 and is the
    // shortest that gets cut.
    ring.addMessage(kStatusInfo, std::string(1022 - prefix, 'a')); // line of exactly 1022
    ring.addMessage(kStatusInfo, std::string(1023 - prefix, 'b'));
    ring.addMessage(kStatusInfo, std::string(5000, 'c'));
    const std::string exact = ring.slot(0).text;
    EXPECT_EQ(exact.size(), 1022u);
    EXPECT_EQ(exact.back(), 'a');
    for (int i : {1, 2}) {
        // A cut line keeps its first 1022 characters and then a newline, 1023 in all, while the
        // line that fits is stored without one. Index 1021 is the last character kept.
        const std::string cut = ring.slot(i).text;
        EXPECT_EQ(cut.size(), 1023u);
        EXPECT_EQ(cut.back(), '\n');
        EXPECT_EQ(cut[1021], i == 1 ? 'b' : 'c');
    }
}

TEST_F(StatusFixture, RingKeepsTheLast16AndHandsThemOverOldestFirst)
{
    EXPECT_EQ(ring.slot(0).type, kStatusEmpty);
    for (int i = 1; i <= 20; ++i)
        ring.addMessage(i % 4, "message " + std::to_string(i));
    // Twenty messages in sixteen slots wrap once: 20 - 16 = 4, and slot 4 holds the oldest,
    // message 5.
    EXPECT_EQ(ring.writeIndex(), 4);
    // The ring does not merge repeats, so this overwrites message 5. It then holds 6 to 20 and a
    // second 20, which the list folds into entry 14 with count 2, leaving entry 15 free.
    ring.addMessage(kStatusInfo, "message 20"); // same event again: counted, not repeated
    ring.attachErrorList(&list);
    EXPECT_TRUE(ring.directMode());
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(listText(i), kPrefix + std::string("message ") + std::to_string(i + 6)) << i;
    EXPECT_EQ(list.entry(14).count, 2);
    EXPECT_EQ(list.entry(15).count, 0);

    ring.addMessage(kStatusError, "after attach");
    EXPECT_EQ(listText(15), kPrefix + std::string("after attach"));
}

TEST_F(StatusFixture, KeyedReplacementWhileBuffering)
{
    ring.addMessage(kStatusInfo, "plain");
    // No slot has this key yet, so the message is appended after "plain", in slot 1.
    ring.replaceFormatted(kKeyNoPackets, kStatusWarning, kKeyNoPackets, "Receiving no Quillmux packets since {}s", 5);
    EXPECT_EQ(ring.writeIndex(), 2);
    ring.replaceFormatted(kKeyNoPackets, kStatusWarning, kKeyNoPackets, "Receiving no Quillmux packets since {}s", 6);
    EXPECT_EQ(ring.writeIndex(), 2); // replaced in place
    EXPECT_EQ(std::string(ring.slot(1).text), kPrefix + std::string("Receiving no Quillmux packets since 6s"));

    // The stream-back message takes the no-packets slot and keeps its own key.
    ring.replaceByKey(kKeyNoPackets, message(kKeyStreamBack, "back"));
    EXPECT_EQ(ring.writeIndex(), 2);
    EXPECT_EQ(ring.slot(1).key, kKeyStreamBack);
    // So the next outage is a new entry.
    ring.replaceByKey(kKeyNoPackets, message(kKeyNoPackets, "gone again"));
    EXPECT_EQ(ring.writeIndex(), 3);
    // replaceByKey stores the text as given; only replaceFormatted puts the time prefix before it.
    EXPECT_EQ(std::string(ring.slot(2).text), "gone again");
}

TEST_F(StatusFixture, KeyedReplacementInDirectModeRevivesDismissedEntries)
{
    // Nothing is buffered yet, so the list starts empty: "plain" takes entry 0 and the keyed
    // message entry 1.
    ring.attachErrorList(&list);
    ring.addMessage(kStatusInfo, "plain");
    ring.replaceByKey(kKeyInputLevel, message(kKeyInputLevel, "level high"));
    EXPECT_EQ(list.entry(1).code, kKeyInputLevel);
    list.dismiss(1);
    ring.replaceByKey(kKeyInputLevel, message(kKeyInputLevel, "level ok", kStatusInfo));
    // The dismissed entry is still found by its code, so the new text goes into entry 1 and not
    // into a fresh one.
    EXPECT_EQ(list.entry(1).count, 1);
    EXPECT_EQ(list.entry(1).text, "level ok");
    ring.replaceByKey(kKeyInputLevel, message(kKeyInputLevel, "")); // empty texts are ignored
    EXPECT_EQ(list.entry(1).text, "level ok");
    ring.replaceByKey(kKeyGpsLock, message(kKeyGpsLock, "No GPS lock"));
    EXPECT_EQ(list.entry(2).code, kKeyGpsLock);
}

TEST(StatusKeys, LossEventsNeverUseTheFixedKeys)
{
    // Small sequence numbers are the likeliest to land on a fixed key; two billion, close to the
    // int32_t maximum of 2,147,483,647, checks that the key does not overflow to a negative value.
    for (int32_t sequence : {0, 1, 2, 3, 4, 5, 6, 7, 1000, 2'000'000'000}) {
        const int32_t key = lossEventKey(sequence);
        EXPECT_GE(key, kKeyFirstLossEvent) << sequence;
    }
    EXPECT_NE(lossEventKey(3), lossEventKey(4));
}

TEST_F(StatusFixture, TwentyMessagesLeaveFiveToTwentyForTheList)
{
    // The write index ends at 4, so the check below asks for slots 4 to 19, and slot() has to wrap
    // after 15.
    for (int i = 1; i <= 20; ++i)
        ring.addMessage(kStatusWarning, "message " + std::to_string(i));
    // The ring now starts at its oldest, message 5.
    for (int i = 0; i < StatusMessageRing::kSlotCount; ++i)
        EXPECT_EQ(std::string(ring.slot(ring.writeIndex() + i).text),
                  kPrefix + std::string("message ") + std::to_string(i + 5)) << i;
    // All sixteen texts differ, so none are merged and each takes an entry of its own.
    ring.attachErrorList(&list);
    for (int i = 0; i < StatusMessageRing::kSlotCount; ++i) {
        EXPECT_EQ(listText(i), kPrefix + std::string("message ") + std::to_string(i + 5)) << i;
        EXPECT_EQ(list.entry(i).count, 1) << i;
    }
    EXPECT_EQ(list.entry(16).count, 0);
}

TEST_F(StatusFixture, EmptyOutsideTextGivesThePrefixAlone)
{
    char line[kStatusTextCapacity];
    // The length is the 20 characters of the prefix; the newline is written but again not counted.
    EXPECT_EQ(formatStatusLine(line, std::string_view{}), static_cast<int>(std::string(kPrefix).size()));
    EXPECT_EQ(std::string(line), std::string(kPrefix) + "\n");
}

TEST(StatusMessageRingDetach, AMessageAfterTheListIsGoneIsDroppedNotWrittenToFreedMemory)
{
    // The program frees the parameter model (which owns the error list)
    // while decoding threads may still report: under AddressSanitizer a
    // write into the freed list would fail this test.
    StatusMessageRing ring;
    auto list = std::make_unique<ErrorList>();
    ring.attachErrorList(list.get());
    ring.addMessage(kStatusError, "before");
    EXPECT_EQ(list->entry(0).count, 1);
    // Detaching has to come before the list is freed, as the ring holds only a plain pointer to
    // it.
    ring.detachErrorList();
    list.reset();
    ring.addMessage(kStatusError, "during shutdown");
    StatusMessage keyed;
    std::strcpy(keyed.text, "keyed");
    ring.replaceByKey(kKeyNoPackets, keyed);
    // The ring stays in direct mode without a list, so late messages are dropped and not buffered
    // again.
    EXPECT_TRUE(ring.directMode());
}
