/*
 * Drives a UDP source over real sockets on the local machine and checks what it opens, receives,
 * joins and reports. A typical test asks for a free port, opens the source on it, sends a datagram
 * there and reads it back from the source's own descriptor. Failures show in the state getters and
 * in the messages a TestInstance gathers. Mode and port are set before open(), which takes no
 * arguments, while a multicast group may be set before or after it. Where the machine lacks IPv6
 * or refuses loopback multicast, the tests concerned skip.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/socket_error.h"
#include "net/udp_source.h"
#include "support/net/test_instance.h"
#include "support/net/udp_util.h"

using Networking::UdpSource;

namespace {

const std::vector<uint8_t> kHello = {'h', 'e', 'l', 'l', 'o'};

// Sources opened through the fixture report into one TestInstance, so their messages are counted
// together. GoogleTest builds a new fixture object for each test, which starts the counts afresh.
// A test that must tell two listeners' messages apart makes a second TestInstance.
class UdpSourceTest : public ::testing::Test {
protected:
    // Returns the source whether or not the open worked, because the conflict tests need the
    // failed one too. The caller checks listening() before using the socket.
    std::unique_ptr<UdpSource> openSource(int port, int32_t ipMode = Networking::kIpModeAutomatic)
    {
        auto source = std::make_unique<UdpSource>(instance.configPtr());
        source->setIpMode(ipMode);
        source->setPort(std::to_string(port));
        source->open();
        return source;
    }

    // Outlives the sources made by openSource: they are locals of the test body and are destroyed
    // before the fixture's members.
    nettest::TestInstance instance;
};

TEST_F(UdpSourceTest, Ipv4UnicastOnLoopback)
{
    const int port = nettest::freeUdpPort();
    auto source = openSource(port, Networking::kIpModeIpv4);
    // ASSERT rather than EXPECT, since the lines below go through socketHandle() and would run on
    // without a socket.
    ASSERT_TRUE(source->listening());
    ASSERT_TRUE(source->socketOpen());
    EXPECT_EQ(source->boundPort(), port);
    ASSERT_TRUE(nettest::sendUdp(port, kHello));
    // Sending first and reading afterwards works in one thread because the system queues the
    // datagram on the bound socket. The result is an optional: when nothing arrives it is empty
    // and compares unequal to kHello.
    EXPECT_EQ(nettest::receiveWithin(source->socketHandle()->fd(), 2000), kHello);
    EXPECT_TRUE(instance.log().waitFor("Now listening on port " + std::to_string(port)));
}

TEST_F(UdpSourceTest, Ipv6UnicastOnLoopback)
{
    if (!nettest::ipv6LoopbackAvailable())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    const int port = nettest::freeUdpPort();
    auto source = openSource(port, Networking::kIpModeIpv6);
    ASSERT_TRUE(source->listening());
    ASSERT_TRUE(nettest::sendUdp(port, kHello, true));
    EXPECT_EQ(nettest::receiveWithin(source->socketHandle()->fd(), 2000), kHello);
}

TEST_F(UdpSourceTest, AutomaticModeListensDualStack)
{
    if (!nettest::ipv6LoopbackAvailable())
        GTEST_SKIP() << "this machine has no IPv6: automatic mode listens on IPv4 only";
    const int port = nettest::freeUdpPort();
    auto source = openSource(port);
    ASSERT_TRUE(source->listening());
    // With IPv6 present, automatic mode settles on IPv6, and that one socket has to take IPv4
    // traffic as well. Both datagrams below are therefore read from the same descriptor.
    EXPECT_EQ(source->ipMode(), Networking::kIpModeIpv6);
    const int fd = source->socketHandle()->fd();
    ASSERT_TRUE(nettest::sendUdp(port, kHello, false));
    EXPECT_EQ(nettest::receiveWithin(fd, 2000), kHello) << "an IPv4 encoder reaches us";
    // A payload different from kHello, so a second copy of the IPv4 datagram could not pass for
    // the IPv6 one.
    const std::vector<uint8_t> six = {'6'};
    ASSERT_TRUE(nettest::sendUdp(port, six, true));
    EXPECT_EQ(nettest::receiveWithin(fd, 2000), six) << "an IPv6 encoder reaches us";
}

TEST_F(UdpSourceTest, ReceiveBufferSizeIsReadBack)
{
    auto source = openSource(nettest::freeUdpPort(), Networking::kIpModeIpv4);
    ASSERT_TRUE(source->listening());
    EXPECT_GT(source->grantedReceiveBuffer(), 0);
    // How much the system grants depends on its settings, so both outcomes pass: a full grant
    // needs no message, a smaller one must name the setting that limits it.
    if (source->grantedReceiveBuffer() < Networking::kReceiveBufferBytes) {
        EXPECT_TRUE(instance.log().waitFor("net.core.rmem_max"))
            << "a smaller buffer than asked must be reported with the way to raise it";
    }
}

TEST_F(UdpSourceTest, BadPortsAreRefusedWithAMessage)
{
    // 0 and 65536 are the nearest values outside the range on either side; the others are far
    // above it, negative and empty.
    for (const std::string port : {"0", "65536", "99999999", "-1", ""}) {
        // A new instance for each port, so the count of exactly 1 belongs to this port and not to
        // the ones before it.
        nettest::TestInstance local;
        UdpSource source(local.configPtr());
        source.setPort(port);
        source.open();
        EXPECT_FALSE(source.listening()) << port;
        EXPECT_FALSE(source.socketOpen()) << port;
        EXPECT_EQ(local.statusCount("ports are 1 to 65535"), 1u) << port;
    }
    // Text that is no number fails with the address lookup's message instead of the range message.
    // The fixture's instance is still unused here, as the loop reported into its own. The expected
    // text stops after the colon, so the system's wording that follows does not matter.
    UdpSource named(instance.configPtr());
    named.setPort("notaport");
    named.open();
    EXPECT_FALSE(named.listening());
    EXPECT_EQ(instance.statusCount("Failed getting address info: "), 1u);
}

TEST_F(UdpSourceTest, BindConflictIsReportedAndNothingStaysOpen)
{
    const int port = nettest::freeUdpPort();
    nettest::PortBlocker blocker(port);
    // Without this the test would prove nothing: had the blocker failed to bind, the source could
    // open the port normally.
    ASSERT_TRUE(blocker.bound());
    auto source = openSource(port);
    EXPECT_FALSE(source->listening());
    EXPECT_FALSE(source->socketOpen()) << "an unbound socket is never treated as open";
    EXPECT_EQ(instance.statusCount("Could not bind socket for port " + std::to_string(port)), 1u);
    EXPECT_EQ(instance.flushedLog().count("Now listening"), 0u);
}

TEST_F(UdpSourceTest, ASecondDecoderOnTheSameUnicastPortIsRefusedAndTheFirstKeepsItsStream)
{
    // Every pair of families: an IPv4 socket and a dual-stack one hold the
    // same IPv4 port.
    const int32_t v4 = Networking::kIpModeIpv4;
    const int32_t automatic = Networking::kIpModeAutomatic;
    const std::pair<int32_t, int32_t> pairs[] = {{v4, v4}, {automatic, automatic}, {v4, automatic}, {automatic, v4}};
    // Built from the error code, so the expected message carries the same text for EADDRINUSE as
    // this platform gives.
    const Networking::SocketError inUse = Networking::socketErrorFromCode(EADDRINUSE);
    for (const auto& [firstMode, secondMode] : pairs) {
        SCOPED_TRACE(std::to_string(firstMode) + " then " + std::to_string(secondMode));
        // A new port for each pair, so sockets of the previous pair cannot affect the result.
        const int port = nettest::freeUdpPort();
        const std::string bindFailure = "Could not bind socket for port " + std::to_string(port) + ": " + inUse.text +
                                        " (" + std::to_string(EADDRINUSE) + ")";
        const std::string portInUse = "UDP port " + std::to_string(port) + " is in use by another program";
        auto first = openSource(port, firstMode);
        ASSERT_TRUE(first->listening());

        // The second decoder reports into its own instance. That lets the test ask for one failure
        // here and still expect no bind failure in the first decoder's messages further down.
        nettest::TestInstance second;
        UdpSource later(second.configPtr());
        later.setIpMode(secondMode);
        later.setPort(std::to_string(port));
        later.open();
        EXPECT_FALSE(later.listening());
        EXPECT_FALSE(later.socketOpen());
        EXPECT_EQ(second.statusCount(bindFailure), 1u);
        EXPECT_EQ(second.statusCount(portInUse), 1u);
        EXPECT_EQ(second.flushedLog().count(portInUse), 1u);

        // The stream still reaches the first, also after it opened its port
        // again (its old socket may be held a moment longer).
        const std::shared_ptr<Networking::SocketHandle> held = first->socketHandle();
        // Opening a listening source again gives it a new socket. The shared pointer in `held`
        // keeps the old handle alive meanwhile, as a reader that has not let go yet would.
        first->open();
        ASSERT_TRUE(first->listening()) << "the first decoder takes its own port back";
        ASSERT_TRUE(nettest::sendUdp(port, kHello));
        // The handle is asked for again, because `held` still refers to the socket from before the
        // reopen.
        EXPECT_EQ(nettest::receiveWithin(first->socketHandle()->fd(), 2000), kHello);
        EXPECT_EQ(instance.statusCount("Could not bind socket"), 0u);
        // While the old socket is still held, the port stays the first's alone.
        later.open();
        EXPECT_FALSE(later.listening());
    }
}

// dup(0) returns the lowest free descriptor number, and a soft limit of that number leaves none to
// hand out. With 0 to 6 open it returns 7, and a limit of 7 allows just 0 to 6, so the next
// socket() fails. The instance, the source and the port are prepared first, while descriptors can
// still be had. The child leaves through _Exit, without running destructors, and reports success
// as status 0.
TEST(UdpSourceDeathTest, FailedSocketCreationIsReportedAndNeverTreatedAsOpen)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors, so it cannot run at the limit";
#endif
    // In a child process: with the descriptor limit reached, socket() fails.
    EXPECT_EXIT(
        {
            nettest::TestInstance instance;
            UdpSource source(instance.configPtr());
            source.setIpMode(Networking::kIpModeIpv4);
            source.setPort(std::to_string(nettest::freeUdpPort()));
            const int next = ::dup(0);
            ::close(next);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(next);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            source.open();
            const bool reported = instance.statusCount("Could not create socket for port") == 1;
            std::_Exit(!source.socketOpen() && !source.listening() && reported ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UdpSourceTest, DestroyingASourceThatNeverOpenedStillSaysSo)
{
    {
        // The inner scopes end the sources' lives before the log is read, since the line looked
        // for is written on destruction.
        UdpSource source(instance.configPtr());
        source.setPort("8854");
    }
    {
        UdpSource unnamed(instance.configPtr()); // no port text set
    }
    const auto& log = instance.flushedLog();
    EXPECT_EQ(log.count("Stopped listening on port 8854"), 1u);
    // Compares whole lines, because count() finds a text within a line and would also match the
    // one that ends in 8854.
    size_t withEmptyPort = 0;
    for (const auto& line : log.lines())
        withEmptyPort += line.text == "Stopped listening on port " ? 1 : 0;
    EXPECT_EQ(withEmptyPort, 1u);
}

// ---- multicast ---------------------------------------------------------------

class MulticastTest : public UdpSourceTest {
protected:
    static constexpr char kGroup[] = "239.1.2.3";
};

TEST_F(MulticastTest, JoinAndReceiveOnLoopback)
{
    const int port = nettest::freeUdpPort();
    auto source = openSource(port); // automatic: switches to IPv4 for the join
    ASSERT_TRUE(source->listening());
    // The result is kept, not asserted: the two log lines below are due even when the system
    // refuses the join, and the refusal then leads to the skip.
    const bool joined = source->joinMulticast(kGroup, "127.0.0.1");
    EXPECT_TRUE(instance.log().waitFor("Subscribing to multicast address 239.1.2.3 at interface 127.0.0.1"));
    EXPECT_TRUE(instance.log().waitFor("Switching to IPV4..."));
    if (!joined)
        GTEST_SKIP() << "this machine refuses a multicast join on the loopback interface";
    EXPECT_EQ(source->ipMode(), Networking::kIpModeIpv4);
    EXPECT_TRUE(source->joined());
    ASSERT_TRUE(nettest::sendMulticast(kGroup, port, kHello));
    // The handle is taken after the join, since the change of family may have given the source
    // another socket.
    const auto received = nettest::receiveWithin(source->socketHandle()->fd(), 2000);
    if (!received)
        GTEST_SKIP() << "joined, but this machine does not loop multicast back on lo";
    EXPECT_EQ(*received, kHello);
    EXPECT_TRUE(instance.log().waitFor("Subscribed to multicast address 239.1.2.3 on nic 127.0.0.1"));

    // An empty group leaves it.
    EXPECT_TRUE(source->joinMulticast("", ""));
    // Two separate states: joined() tells of a membership held now, multicastWanted() of one the
    // source should have. Leaving the group clears both.
    EXPECT_FALSE(source->joined());
    EXPECT_FALSE(source->multicastWanted());
    EXPECT_TRUE(instance.log().waitFor("Unsubscribing multicast"));
}

TEST_F(MulticastTest, ListenersOfAGroupShareThePort)
{
    // Joined before the open and on a listening unicast socket: either way
    // a second listener of the group binds beside the first and both get
    // the group's datagrams.
    for (const bool joinFirst : {true, false}) {
        SCOPED_TRACE(joinFirst ? "group set before the open" : "group joined while listening");
        const int port = nettest::freeUdpPort();
        // Built by hand instead of with openSource, because in one of the two passes the group has
        // to be set before open().
        auto first = std::make_unique<UdpSource>(instance.configPtr());
        first->setIpMode(Networking::kIpModeIpv4);
        first->setPort(std::to_string(port));
        if (joinFirst)
            first->joinMulticast(kGroup, "127.0.0.1");
        first->open();
        ASSERT_TRUE(first->listening());
        if (!joinFirst)
            first->joinMulticast(kGroup, "127.0.0.1");
        if (!first->joined())
            GTEST_SKIP() << "this machine refuses a multicast join on the loopback interface";

        nettest::TestInstance other;
        UdpSource second(other.configPtr());
        second.setPort(std::to_string(port));
        // Set before the open, so the second socket is already known to belong to a group when it
        // binds. No mode is set here, as naming a group switches the source to IPv4.
        second.joinMulticast(kGroup, "127.0.0.1");
        second.open();
        ASSERT_TRUE(second.listening()) << "a group's listeners share its port";
        EXPECT_TRUE(second.joined());
        // The contrast to the unicast case, where a second listener on the port is refused with
        // this message.
        EXPECT_EQ(other.statusCount("is in use by another program"), 0u);

        // One datagram is sent and two are read: the system gives each member socket of a
        // multicast group its own copy.
        ASSERT_TRUE(nettest::sendMulticast(kGroup, port, kHello));
        const auto atFirst = nettest::receiveWithin(first->socketHandle()->fd(), 2000);
        // Silence at the first listener is put down to the machine. Once the first has the
        // datagram, the second must have it too, so its read has no skip.
        if (!atFirst)
            GTEST_SKIP() << "joined, but this machine does not loop multicast back on lo";
        EXPECT_EQ(*atFirst, kHello);
        EXPECT_EQ(nettest::receiveWithin(second.socketHandle()->fd(), 2000), kHello);
    }
}

TEST_F(MulticastTest, RefusedJoinIsReportedWithTheSystemsText)
{
    auto source = openSource(nettest::freeUdpPort(), Networking::kIpModeIpv4);
    ASSERT_TRUE(source->listening());
    // 192.0.2.1 (a documentation address) is no local interface: the system
    // refuses the membership with "no such device".
    EXPECT_FALSE(source->joinMulticast(kGroup, "192.0.2.1"));
    EXPECT_FALSE(source->joined());
    // ENODEV is the code the system gives when no interface has the address asked for; the report
    // must carry its text and number.
    const Networking::SocketError error = Networking::socketErrorFromCode(ENODEV);
    const std::string report = "Could not subscribe to multicast address: " + error.text + " ("
        + std::to_string(ENODEV) + ")";
    EXPECT_EQ(instance.statusCount(report), 1u) << report;
    EXPECT_EQ(instance.flushedLog().count(report), 1u);
    EXPECT_EQ(instance.flushedLog().count("Subscribed to multicast address"), 0u);
}

TEST_F(MulticastTest, GroupSetBeforeOpenIsJoinedByTheOpen)
{
    UdpSource source(instance.configPtr());
    // True here means the group was accepted and noted, not that it was joined: there is no socket
    // yet. The mode changes to IPv4 at once, the membership waits for open().
    EXPECT_TRUE(source.joinMulticast(kGroup, ""));
    EXPECT_TRUE(source.multicastWanted());
    EXPECT_FALSE(source.joined());
    EXPECT_EQ(source.ipMode(), Networking::kIpModeIpv4);
    source.setPort(std::to_string(nettest::freeUdpPort()));
    source.open();
    // Checked before the skip, so a refused join must still leave the source listening on its
    // port.
    ASSERT_TRUE(source.listening());
    if (!source.joined())
        GTEST_SKIP() << "this machine refuses a multicast join without a multicast route";
}

TEST_F(MulticastTest, ClearingTheGroupClearsAPendingMembership)
{
    UdpSource source(instance.configPtr());
    ASSERT_TRUE(source.joinMulticast(kGroup, ""));
    ASSERT_TRUE(source.multicastWanted());
    // Clearing succeeds although nothing was joined; it drops the noted group, which the open
    // below would otherwise act on.
    EXPECT_TRUE(source.joinMulticast("", ""));
    EXPECT_FALSE(source.multicastWanted());
    source.setPort(std::to_string(nettest::freeUdpPort()));
    source.open();
    ASSERT_TRUE(source.listening());
    EXPECT_FALSE(source.joined()) << "a removed group must not be joined by the next open";
}

TEST_F(MulticastTest, UnparsableAddressesAreRefusedAndKeepTheWorkingMembership)
{
    auto source = openSource(nettest::freeUdpPort(), Networking::kIpModeIpv4);
    ASSERT_TRUE(source->listening());
    // Whether this join works depends on the machine. The loop compares with the result, so a
    // refused call must leave the state as it was in either case.
    const bool joined = source->joinMulticast(kGroup, "127.0.0.1");
    struct Case {
        const char* group;
        const char* nic;
        const char* message;
    };
    // Three groups fail for different reasons: a missing part, a unicast address, and zero. The
    // last case has a valid group, so the interface text alone causes the refusal.
    for (const Case& c : {Case{"239.1.2", "", "not an IPv4 multicast address"},
                          Case{"10.0.0.1", "", "not an IPv4 multicast address"},
                          Case{"0.0.0.0", "", "not an IPv4 multicast address"},
                          Case{"239.1.2.4", "127.0.0", "is not an IPv4 address"}}) {
        EXPECT_FALSE(source->joinMulticast(c.group, c.nic)) << c.group;
        EXPECT_EQ(source->joined(), joined) << "the working membership stays: " << c.group;
        // At least 1, because the first three cases share a message and their reports add up in
        // the same instance.
        EXPECT_GE(instance.statusCount(c.message), 1u) << c.group;
    }
    EXPECT_EQ(instance.flushedLog().count("Subscribed to multicast address 239.1.2"),
              joined ? 1u : 0u)
        << "a refused address is never logged as subscribed";
}

} // namespace
