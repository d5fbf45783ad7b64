// The error list: counts, dismissing, repeats recognised without the time
// prefix, and the serialised form the web interface reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/error_list.h"

namespace {

// The buffer starts at full capacity and is then cut to the length serialize returns, so the tests
// can compare exact sizes.
std::vector<uint8_t> serialized(const ErrorList& list)
{
    std::vector<uint8_t> out(ErrorList::kSerializedCapacity);
    out.resize(list.serialize(out));
    return out;
}

} // namespace

// Three adds, one dismissal and the add that revives the entry make five changes. The empty text
// is ignored and leaves both the listener and the change count alone.
TEST(ErrorList, RepeatsCountAndDismissedEntriesComeBack)
{
    ErrorList list;
    int notified = 0;
    list.setChangeListener([&] { ++notified; });
    for (int i = 0; i < 3; ++i)
        list.add("same", 0);
    EXPECT_EQ(list.entry(0).count, 3);
    EXPECT_EQ(list.entry(1).count, 0);
    list.dismiss(0);
    EXPECT_EQ(list.entry(0).count, 0);
    list.add("same", 7);
    // The dismissed text is found again in its old slot, and its count restarts at 1 instead of
    // going on from 3.
    EXPECT_EQ(list.entry(0).count, 1);
    EXPECT_EQ(list.entry(0).code, 0); // a repeat keeps the first code
    EXPECT_EQ(notified, 5);
    EXPECT_EQ(list.changeCount(), 5u);
    list.add("", 0);
    EXPECT_EQ(notified, 5);
}

// The first two lines differ only in their time, so they share slot 0, which shows the text of the
// later one.
TEST(ErrorList, RepeatsAreRecognisedWithoutTheTimePrefix)
{
    ErrorList list;
    list.add("2024/05/06 07:08:09 Buffer out of range (50.00% / 100ms full) - resetting", 0);
    list.add("2024/05/06 07:08:10 Buffer out of range (50.00% / 100ms full) - resetting", 0);
    list.add("2024/05/06 07:08:11 Something else", 0);
    EXPECT_EQ(list.entry(0).count, 2);
    EXPECT_EQ(list.entry(0).text, "2024/05/06 07:08:10 Buffer out of range (50.00% / 100ms full) - resetting");
    EXPECT_EQ(list.entry(1).count, 1);
    // The prefix includes the space after the time: 10 + 1 + 8 + 1 = 20. A time without seconds is
    // no prefix at all.
    EXPECT_EQ(statusTimePrefixLength("2024/05/06 07:08:10 x"), 20u);
    EXPECT_EQ(statusTimePrefixLength("2024/05/06 07:08 x"), 0u);
    EXPECT_EQ(statusTimePrefixLength("no prefix"), 0u);
}

TEST(ErrorList, FullListDropsNewTextsButCountsRepeats)
{
    ErrorList list;
    for (int i = 0; i < ErrorList::kSlotCount; ++i)
        list.add("text " + std::to_string(i), 0);
    // An unchanged change count shows that the dropped text is not reported as a change either.
    const uint64_t before = list.changeCount();
    list.add("critical but late", 0);
    EXPECT_EQ(list.changeCount(), before);
    for (int i = 0; i < ErrorList::kSlotCount; ++i)
        EXPECT_NE(list.entry(i).text, "critical but late");
    list.add("text 5", 0);
    EXPECT_EQ(list.entry(5).count, 2);
    // Keyed replacement of a present entry still works on a full list.
    list.replaceByCode(0, "replaced", 9);
    EXPECT_EQ(list.entry(0).text, "replaced");
    EXPECT_EQ(list.entry(0).code, 9);
}

TEST(ErrorList, DismissOutOfRangeOrUnchangedMarksNothing)
{
    ErrorList list;
    // Index -1 means all entries; on an empty list it changes nothing and so is not counted.
    list.dismiss(-1); // nothing to dismiss
    EXPECT_EQ(list.changeCount(), 0u);
    list.add("a", 0);
    list.add("b", 0);
    const uint64_t before = list.changeCount();
    // 64, 65 and -2 lie outside the 64 slots, while 3 is a valid slot that holds no entry.
    for (int index : {64, 65, -2, 3})
        list.dismiss(index);
    EXPECT_EQ(list.changeCount(), before);
    list.dismiss(-1);
    EXPECT_EQ(list.entry(0).count, 0);
    EXPECT_EQ(list.entry(1).count, 0);
    // Dismissing both entries at once counts as a single change.
    EXPECT_EQ(list.changeCount(), before + 1);
    EXPECT_EQ(list.entry(0).text, "a"); // a dismissed entry keeps its text
}

TEST(ErrorList, SerialisedForm)
{
    ErrorList list;
    list.add("abcde", 0);
    const auto bytes = serialized(list);
    // The used slot takes 12 bytes and the 63 empty ones 4 each: 12 + 252 = 264.
    ASSERT_EQ(bytes.size(), 264u);
    // Index, count and text length take two bytes each, high byte first. The five letters get one
    // zero byte to make the length even, hence 6.
    const std::vector<uint8_t> head = {0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 'a', 'b', 'c', 'd', 'e', 0x00};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12), head);
    for (int slot = 1; slot < 64; ++slot) {
        const size_t at = 12 + static_cast<size_t>(slot - 1) * 4;
        EXPECT_EQ(bytes[at], 0);
        EXPECT_EQ(bytes[at + 1], slot);
        EXPECT_EQ(bytes[at + 2], 0);
        EXPECT_EQ(bytes[at + 3], 0);
    }
}

TEST(ErrorList, LongTextsAndLargeCountsSerialise)
{
    ErrorList list;
    list.add(std::string(300, 'x'), 0); // cut to 256, no terminator
    for (int i = 0; i < 65536 + 2; ++i)
        list.add("many", 0);
    EXPECT_EQ(list.entry(0).text.size(), 256u);
    const auto bytes = serialized(list);
    // Each used slot has 4 bytes of index and count, 2 of length and then its text; the 62 empty
    // slots have no length field. The sum is 520.
    ASSERT_EQ(bytes.size(), 4u + 2 + 256 + 4 + 2 + 4 + 62 * 4);
    EXPECT_EQ(bytes[4], 0x01);
    EXPECT_EQ(bytes[5], 0x00);
    EXPECT_EQ(bytes[6 + 255], 'x');
    const size_t second = 6 + 256;
    EXPECT_EQ(bytes[second + 1], 1);  // index 1
    // The count field has 16 bits, so 65538 - 65536 = 2 is sent.
    EXPECT_EQ(bytes[second + 3], 2);  // count 65538 sent as 2
    EXPECT_EQ(bytes[second + 5], 4);  // "many" is already even

    std::vector<uint8_t> small(100);
    EXPECT_EQ(list.serialize(small), 0u); // does not fit: length 0
}
