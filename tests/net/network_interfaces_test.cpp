/*
 * Checks the list of network interfaces against the machine's own loopback, then the grouping step
 * with a hand-made address table, then the list again with substitute query functions. A list is
 * not valid until count() has been called, so the last two tests call valid() and count() in a
 * deliberate order.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "net/network_interfaces.h"

using Networking::InterfaceAddress;
using Networking::NetworkInterfaceInfo;
using Networking::NetworkInterfaceList;

namespace {

TEST(NetworkInterfaces, LoopbackIsListedWithItsAddress)
{
    // Built without a query function, the list reads the real system, so this test needs an
    // interface named "lo" that holds 127.0.0.1.
    NetworkInterfaceList list;
    ASSERT_GT(list.count(), 0);
    bool found = false;
    for (int32_t i = 0; i < list.count(); ++i) {
        const NetworkInterfaceInfo info = list.at(static_cast<uint32_t>(i));
        if (info.name != "lo")
            continue;
        found = true;
        EXPECT_EQ(info.ipv4Address, "127.0.0.1");
        EXPECT_GT(info.interfaceIndex, 0);
    }
    EXPECT_TRUE(found);
}

TEST(NetworkInterfaces, GroupingTakesTheFirstAddressOfEachFamily)
{
    // Records come out in the order in which names first appear: eth0, lo, wg0. The AF_PACKET
    // entry brings no IP address but already takes eth0's place.
    const std::vector<InterfaceAddress> addresses = {
        {"eth0", AF_PACKET, "", 2},
        {"lo", AF_INET, "127.0.0.1", 1},
        {"eth0", AF_INET6, "fe80::1", 2},
        {"eth0", AF_INET, "192.168.1.20", 2},
        {"eth0", AF_INET, "192.168.1.21", 2}, // second IPv4: skipped
        {"wg0", AF_INET6, "", 5},             // conversion failed, family still seen
        {"wg0", AF_INET6, "fd00::5", 5},
        {"lo", AF_INET6, "::1", 1},
    };
    const auto list = Networking::groupInterfaceAddresses(addresses);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "eth0");
    EXPECT_EQ(list[0].ipv4Address, "192.168.1.20");
    EXPECT_EQ(list[0].ipv6Address, "fe80::1");
    EXPECT_EQ(list[0].interfaceIndex, 2);
    EXPECT_EQ(list[1].name, "lo");
    EXPECT_EQ(list[1].ipv6Address, "::1");
    EXPECT_EQ(list[2].name, "wg0");
    EXPECT_EQ(list[2].ipv4Address, "") << "IPv6-only interface";
    // The empty text came first and fills the family's slot, so the later fd00::5 does not replace
    // it.
    EXPECT_EQ(list[2].ipv6Address, "");
}

std::vector<NetworkInterfaceInfo> oneInterface()
{
    return {NetworkInterfaceInfo{"eth0", "10.0.0.2", "", 3}};
}

std::vector<NetworkInterfaceInfo> failingSystem()
{
    return {};
}

TEST(NetworkInterfaces, IndexOutsideTheListGivesTheInvalidRecord)
{
    NetworkInterfaceList list(&oneInterface);
    EXPECT_FALSE(list.valid());
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.at(0).name, "eth0");
    for (uint32_t index : {1u, 0xFFFFFFFFu}) {
        const NetworkInterfaceInfo invalid = list.at(index);
        EXPECT_EQ(invalid.name, "Invalid index");
        EXPECT_EQ(invalid.ipv4Address, "0.0.0.0");
        EXPECT_EQ(invalid.ipv6Address, "::0");
        EXPECT_EQ(invalid.interfaceIndex, static_cast<int32_t>(index));
    }
    // The index goes into a signed field, so 0xFFFFFFFF reads back as -1.
    EXPECT_EQ(list.at(0xFFFFFFFFu).interfaceIndex, -1);
}

TEST(NetworkInterfaces, FailedSystemCallGivesAnEmptyListForTheRun)
{
    NetworkInterfaceList list(&failingSystem);
    EXPECT_EQ(list.count(), 0);
    // An empty result still makes the list valid, which tells it apart from one not asked yet.
    EXPECT_TRUE(list.valid());
    EXPECT_EQ(list.count(), 0);
}

} // namespace
