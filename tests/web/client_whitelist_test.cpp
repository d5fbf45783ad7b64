#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/client_whitelist.h"

using web::ClientWhitelist;

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct EntryCase {
    const char* text;
    std::vector<web::WhitelistEntry> entries; // after entry 0 (127.0.0.1/32)
    int rejected;
};

class WhitelistEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(WhitelistEntries, ParsesToTheseEntries)
{
    const EntryCase& c = GetParam();
    ClientWhitelist list;
    list.parse(c.text);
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
    EXPECT_EQ(list.entry(255).address, ip(4, 0, 0, 0));
}

TEST(WhitelistGuard, ParsesAgainOnlyWhenTheTextChanged)
{
    web::WhitelistGuard guard;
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
