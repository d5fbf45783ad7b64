/*
 * Checks how an access list written as text becomes address ranges, and which clients those ranges
 * let in. Most tests go straight to the list: parse() fills it, then entry(), rejectedItems(),
 * cutItem() and admits() show the outcome. The rest go through the guard, which wraps the same
 * parsing and skips it while the text stays the same. Loopback sits in entry 0 whatever the text
 * says, so counts are one above the items accepted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/access/client_whitelist.h"

using web::access::ClientWhitelist;

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct EntryCase {
    const char* text;
    std::vector<web::access::WhitelistEntry> entries; // after entry 0 (127.0.0.1/32)
    int rejected;
};

class WhitelistEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(WhitelistEntries, ParsesToTheseEntries)
{
    const EntryCase& c = GetParam();
    ClientWhitelist list;
    list.parse(c.text);
    // Fatal on a mismatch, because the loop below indexes entries up to this count.
    ASSERT_EQ(list.count(), 1 + static_cast<int>(c.entries.size())) << c.text;
    EXPECT_EQ(list.entry(0).address, ClientWhitelist::kLoopback);
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ(list.entry(static_cast<int>(i + 1)).address, c.entries[i].address) << c.text << " #" << i;
        EXPECT_EQ(list.entry(static_cast<int>(i + 1)).prefixBits, c.entries[i].prefixBits) << c.text << " #" << i;
    }
    EXPECT_EQ(static_cast<int>(list.rejectedItems().size()), c.rejected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, WhitelistEntries,
    ::testing::Values(
        EntryCase{"/0", {{0, 0}}, 0}, EntryCase{"", {}, 0}, EntryCase{" ,;; ", {}, 0},
        EntryCase{"127.0.0.1 192.168/16 203.0.113.11",
                  {{ip(127, 0, 0, 1), 32}, {ip(192, 168, 0, 0), 16}, {ip(203, 0, 113, 11), 32}}, 0},
        EntryCase{"172.22.16.0/24,172.22.16/24;172.22.16.*",
                  {{ip(172, 22, 16, 0), 24}, {ip(172, 22, 16, 0), 24}, {ip(172, 22, 16, 0), 24}}, 0},
        EntryCase{"192.*.*.* *.*.*.*", {{ip(192, 0, 0, 0), 8}, {0, 0}}, 0},
        EntryCase{"10.0.0.0", {{ip(10, 0, 0, 0), 32}}, 0},
        EntryCase{"10.0.0.0/0", {{ip(10, 0, 0, 0), 0}}, 0},
        // Malformed items admit nobody (a lenient reading would widen access).
        EntryCase{"10.0.0.0/ 10.0.0.1/33 10.0.1.300 1.2.3.4.5 1.2.3.4. host10.0.0.1 10.0.0.1-5 * 10.*", {}, 9},
        // Short forms name a range only with a prefix: alone they would be
        // one address that nobody has.
        EntryCase{"127.0.0 127.2 10", {}, 3},
        EntryCase{"1.2.3.4.5 10.0.0.7", {{ip(10, 0, 0, 7), 32}}, 1}));

TEST(ClientWhitelist, AdmitsByPrefixAndAlwaysLoopback)
{
    ClientWhitelist list;
    list.parse("10.1.2.3/8 192.168.1.7");
    EXPECT_TRUE(list.admits(ip(10, 200, 0, 1)));
    EXPECT_FALSE(list.admits(ip(11, 0, 0, 1)));
    EXPECT_TRUE(list.admits(ip(192, 168, 1, 7)));
    EXPECT_FALSE(list.admits(ip(192, 168, 1, 8)));
    EXPECT_TRUE(list.admits(ip(127, 0, 0, 1)));
    EXPECT_FALSE(list.admits(ip(127, 0, 0, 2)));
    list.parse("/0");
    EXPECT_TRUE(list.admits(ip(8, 8, 8, 8)));
}

TEST(ClientWhitelist, KeepsAtMost255ItemsFromTheText)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += std::to_string(i % 10) + "/8 "; // "7/8" is 7.0.0.0/8
    ClientWhitelist list;
    list.parse(text);
    EXPECT_EQ(list.count(), ClientWhitelist::kMaxEntries);
    // Entry 0 is loopback, so entry 255 is the item made with i = 254, and 254 % 10 gives 4.0.0.0.
    // At 4 characters an item, 255 items take 1,020 characters, so the limit on items is reached
    // just before the limit on length.
    EXPECT_EQ(list.entry(255).address, ip(4, 0, 0, 0));
}

// A list of "10.0.0.N" items padded so that "127.0.0.23" starts at
// `lastStart`: the limit of 1,024 characters then falls inside or after it.
std::string listWithLastItemAt(std::size_t lastStart, const std::string& last = "127.0.0.23")
{
    std::string text;
    // An item with its space takes at most 11 characters. Asking for 12 free keeps the text
    // shorter than lastStart, so the subtraction in the padding below cannot wrap around.
    for (int i = 1; text.size() + 12 <= lastStart; ++i)
        text += "10.0.0." + std::to_string(i % 200 + 10) + " ";
    text.append(lastStart - text.size(), ' ');
    return text + last;
}

TEST(ClientWhitelist, AnItemCutAtTheLengthLimitAdmitsNobody)
{
    struct Case {
        const char* name;
        std::string text;
        std::string cut; // expected cutItem()
        bool admits23;
    };
    const Case cases[] = {
        // "127.0.0.23" cut at 1,024 reads "127.0.0.2": another address.
        {"cut inside the last item", listWithLastItemAt(1015), "127.0.0.2", false},
        {"cut inside the setting (exactly 1,024 kept)", listWithLastItemAt(1015).substr(0, 1024), "127.0.0.2", false},
        // Exactly at the limit with nothing after it in the text given: no
        // way to tell, so it is dropped too.
        {"ends exactly at the limit", listWithLastItemAt(1014), "127.0.0.23", false},
        {"a separator right after the limit shows it whole", listWithLastItemAt(1014) + " 8.8.8.8", "", true},
        {"well inside the limit", listWithLastItemAt(900), "", true},
        {"a separator as the last kept character", listWithLastItemAt(1013) + " ", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientWhitelist list;
        list.parse(c.text);
        EXPECT_EQ(list.cutItem(), c.cut);
        EXPECT_FALSE(list.admits(ip(127, 0, 0, 2)));
        EXPECT_EQ(list.admits(ip(127, 0, 0, 23)), c.admits23);
        EXPECT_TRUE(list.admits(ip(10, 0, 0, 11)));
        // A cut item is reported through cutItem() alone and is not counted among the malformed
        // ones.
        EXPECT_TRUE(list.rejectedItems().empty());
    }
    web::access::WhitelistGuard guard;
    std::string cut;
    EXPECT_TRUE(guard.refreshFrom(listWithLastItemAt(1015), nullptr, &cut));
    EXPECT_EQ(cut, "127.0.0.2");
    EXPECT_FALSE(guard.admits(ip(127, 0, 0, 2)));
    // The text is longer than the part that gets parsed, so a comparison of the new text with just
    // the kept 1,024 characters would see a change on each call.
    EXPECT_FALSE(guard.refreshFrom(listWithLastItemAt(1015))) << "the same long text is not parsed again";
}

TEST(WhitelistGuard, ParsesAgainOnlyWhenTheTextChanged)
{
    web::access::WhitelistGuard guard;
    EXPECT_TRUE(guard.refreshFrom("10.0.0.1"));
    const auto generation = guard.generation();
    EXPECT_FALSE(guard.refreshFrom("10.0.0.1"));
    EXPECT_EQ(guard.generation(), generation);
    std::vector<std::string> rejected;
    EXPECT_TRUE(guard.refreshFrom("10.0.0.2 bad", &rejected));
    EXPECT_EQ(rejected, std::vector<std::string>{"bad"});
    EXPECT_TRUE(guard.admits(ip(10, 0, 0, 2)));
    EXPECT_FALSE(guard.admits(ip(10, 0, 0, 1)));
}

} // namespace
