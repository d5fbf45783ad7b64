#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/datagram_receiver.h"
#include "net/stream_protector.h"
#include "support/net/packet_builder.h"
#include "support/net/test_instance.h"
#include "support/net/udp_util.h"

using namespace std::chrono_literals;
using Networking::Receiver;

namespace {

struct Handled {
    uint32_t sequence;
    uint32_t size;
    int32_t port;
};

// Records what reaches it; can hold the process thread at the first packet.
class RecordingHandler : public Networking::DatagramHandler {
public:
    void handlePacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port) override
    {
        {
            std::unique_lock lock(mutex_);
            ++arrivals_;
            countCondition_.notify_all();
            gateCondition_.wait(lock, [this] { return !gateClosed_; });
        }
        uint32_t sequence = 0;
        std::memcpy(&sequence, data, size < 4 ? size : 4);
        std::lock_guard lock(mutex_);
        EXPECT_GT(arrivalNs, 0);
        handled_.push_back({sequence, size, port});
        countCondition_.notify_all();
    }

    // The process thread's tick while no datagram comes.
    void idle(int64_t nowNs) override
    {
        EXPECT_GE(nowNs, lastIdleNs_.load());
        lastIdleNs_ = nowNs;
        idles_.fetch_add(1);
    }
    size_t idles() const { return idles_.load(); }

    void closeGate()
    {
        std::lock_guard lock(mutex_);
        gateClosed_ = true;
    }
    void openGate()
    {
        {
            std::lock_guard lock(mutex_);
            gateClosed_ = false;
        }
        gateCondition_.notify_all();
    }

    bool waitForCount(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        return countCondition_.wait_for(lock, timeout, [&] { return handled_.size() >= count; });
    }

    // Datagrams that reached the handler, also those held at the gate.
    bool waitForArrivals(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        return countCondition_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
    }

    std::vector<Handled> handled() const
    {
        std::lock_guard lock(mutex_);
        return handled_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable gateCondition_;
    std::condition_variable countCondition_;
    bool gateClosed_ = false;
    size_t arrivals_ = 0;
    std::vector<Handled> handled_;
    std::atomic<size_t> idles_{0};
    std::atomic<int64_t> lastIdleNs_{0};
};

// Polls `condition` until it holds or `timeout` has passed.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs `release` when the scope ends, also after a failed assertion.
template <class Release>
class AtScopeEnd {
public:
    explicit AtScopeEnd(Release release) : release_(std::move(release)) {}
    ~AtScopeEnd() { release_(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    Release release_;
};

// Sends numbered datagrams to `port` until stopped; joined when it goes out
// of scope, so a failed assertion never leaves it running.
std::jthread trafficTo(int port, std::chrono::microseconds gap)
{
    return std::jthread([port, gap](std::stop_token stop) {
        for (uint32_t i = 0; !stop.stop_requested(); ++i) {
            std::vector<uint8_t> bytes(64, 0xAA);
            std::memcpy(bytes.data(), &i, 4);
            nettest::sendUdp(port, bytes);
            std::this_thread::sleep_for(gap);
        }
    });
}

std::vector<uint8_t> numbered(uint32_t sequence, size_t size = 64)
{
    std::vector<uint8_t> bytes(size, 0xAA);
    std::memcpy(bytes.data(), &sequence, 4);
    return bytes;
}

void openOn(Receiver& receiver, int32_t id, int port)
{
    receiver.withSource(id, [port](Networking::UdpSource& source, int32_t& entryPort) {
        source.setIpMode(Networking::kIpModeIpv4);
        source.setPort(std::to_string(port));
        source.close();
        source.open();
        entryPort = port;
    });
}

class ReceiverThreads : public ::testing::Test {
protected:
    // A test that failed with the gate closed must not leave the process
    // thread held while the receiver stops.
    ~ReceiverThreads() override { handler.openGate(); }

    int startListening()
    {
        const int port = nettest::freeUdpPort();
        EXPECT_TRUE(receiver.start());
        openOn(receiver, receiver.firstSourceId(), port);
        return port;
    }

    nettest::TestInstance instance;
    RecordingHandler handler;
    Receiver receiver{instance.configPtr(), &handler};
};

TEST_F(ReceiverThreads, RingDelivers1025DatagramsInOrderWithASlowConsumer)
{
    const int port = startListening();
    handler.closeGate(); // the process thread stops at the first datagram
    for (uint32_t i = 0; i < 1025; ++i) {
        ASSERT_TRUE(nettest::sendUdp(port, numbered(i)));
        if (i % 32 == 31) {
            // Let the receive thread drain the socket into the ring, so a
            // loaded machine never overflows the socket buffer (each read
            // reports its sender).
            const int expected = static_cast<int>(i) + 1;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (instance.status().sendersReported.load() < expected && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        }
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(handler.handled().empty());
    handler.openGate();
    ASSERT_TRUE(handler.waitForCount(1025));
    const auto handled = handler.handled();
    ASSERT_EQ(handled.size(), 1025u);
    for (uint32_t i = 0; i < handled.size(); ++i) {
        ASSERT_EQ(handled[i].sequence, i);
        EXPECT_EQ(handled[i].port, port);
        EXPECT_EQ(handled[i].size, 64u);
    }
    EXPECT_GE(instance.status().sendersReported.load(), 1025);
    receiver.stop();
}

TEST_F(ReceiverThreads, OversizedDatagramIsDroppedWithALogLine)
{
    const int port = startListening();
    ASSERT_TRUE(nettest::sendUdp(port, numbered(1, 4097)));
    ASSERT_TRUE(nettest::sendUdp(port, numbered(2, 4096)));
    ASSERT_TRUE(handler.waitForCount(1));
    EXPECT_TRUE(instance.log().waitFor("Dropped a datagram of 4097 bytes on port " + std::to_string(port)));
    // A datagram longer than a slot counts as a failed receive (-1), with
    // the system's code for a message too long.
    const std::string report = "Error on receiving packet, bytes read = -1, error code " + std::to_string(EMSGSIZE)
        + ", port " + std::to_string(port);
    EXPECT_TRUE(instance.log().waitFor(report));
    EXPECT_EQ(instance.statusCount(report), 1u);
    receiver.stop();
    const auto handled = handler.handled();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].sequence, 2u);
    EXPECT_EQ(handled[0].size, 4096u);
}

// A backlog waiting in the socket when reading begins: numbered datagrams
// of differing sizes, each from its own sender, with oversized and empty
// ones at the start, inside and at the end of a read's batch.
struct BacklogCase {
    uint32_t slots;
    size_t expectedReads; // 0: not pinned (the process thread's pace decides)
};

class ReceiverBacklog : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(ReceiverBacklog, IsReadInBatchesWithEachDatagramJudgedOnItsOwn)
{
    const BacklogCase& c = GetParam();
    nettest::TestInstance instance;
    RecordingHandler handler;
    Receiver receiver{instance.configPtr(), &handler, c.slots};
    const int port = nettest::freeUdpPort();
    openOn(receiver, receiver.firstSourceId(), port);

    constexpr uint32_t kSent = 40;
    std::vector<uint32_t> kept;
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t i = 0; i < kSent; ++i) {
        size_t size = 64 + i * 97; // differing lengths show a datagram moved with the wrong one's length
        if (i == 0 || i == 15)
            size = 4097 + i; // oversized: first and last of the first read
        else if (i == 7 || i == 16)
            size = 0; // empty: inside a read and first of the second
        else
            kept.push_back(i);
        datagrams.push_back(size == 0 ? std::vector<uint8_t>{} : numbered(i, size));
    }
    ASSERT_TRUE(nettest::sendUdpEachFromItsOwnPort(port, datagrams));
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(handler.waitForCount(kept.size()));
    // Every datagram's sender is reported, the dropped ones' too, each with
    // its own address (every datagram came from a socket of its own).
    ASSERT_TRUE(waitUntil([&] { return instance.status().sendersReported.load() >= static_cast<int>(kSent); }));
    EXPECT_TRUE(instance.log().waitFor("Dropped a datagram of 4097 bytes on port " + std::to_string(port)));
    receiver.stop();

    const auto handled = handler.handled();
    ASSERT_EQ(handled.size(), kept.size());
    for (size_t n = 0; n < handled.size(); ++n) {
        EXPECT_EQ(handled[n].sequence, kept[n]) << "datagram " << n;
        EXPECT_EQ(handled[n].size, 64 + kept[n] * 97) << "datagram " << n;
        EXPECT_EQ(handled[n].port, port);
    }
    const auto senders = instance.status().senderPorts();
    ASSERT_EQ(senders.size(), kSent);
    EXPECT_EQ(std::set<uint16_t>(senders.begin(), senders.end()).size(), kSent);
    // One report for the first oversized datagram; the second, within the
    // report interval, is counted as suppressed.
    EXPECT_EQ(instance.log().count("Dropped a datagram"), 1u);
    EXPECT_EQ(instance.log().count("Dropped a datagram of 4112"), 0u);
    if (c.expectedReads > 0)
        EXPECT_EQ(receiver.socketReads(), c.expectedReads);
    else
        EXPECT_GE(receiver.socketReads(), kSent / Receiver::kMaxDatagramsPerRead);
}

// A ring of 1024 takes the 40 datagrams in three reads of up to 16; a ring
// of one or five slots bounds each read and wraps around while reading.
INSTANTIATE_TEST_SUITE_P(Rings, ReceiverBacklog,
                         ::testing::Values(BacklogCase{1024, 3}, BacklogCase{5, 0}, BacklogCase{1, 0}));

TEST_F(ReceiverThreads, ALoneDatagramIsHandedOnWithoutWaitingForMore)
{
    const int port = startListening();
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(nettest::sendUdp(port, numbered(i)));
        // Each arrives while nothing else is sent: it must not wait for a
        // batch to fill.
        ASSERT_TRUE(handler.waitForCount(i + 1)) << "datagram " << i;
    }
    EXPECT_EQ(receiver.socketReads(), 3u);
    receiver.stop();
}

// What waits for a moment in time (a copy kept till its place is due to
// play) must not wait for a datagram: the process thread ticks while none
// comes, before and after one, and never while the receiver is stopped.
TEST_F(ReceiverThreads, TheProcessThreadTicksWhileNoDatagramComes)
{
    const int port = startListening();
    ASSERT_TRUE(waitUntil([&] { return handler.idles() >= 3; })) << handler.idles() << " ticks";
    ASSERT_TRUE(nettest::sendUdp(port, numbered(7)));
    ASSERT_TRUE(handler.waitForCount(1));
    const size_t afterDatagram = handler.idles();
    EXPECT_TRUE(waitUntil([&] { return handler.idles() >= afterDatagram + 3; })) << handler.idles() << " ticks";
    receiver.stop();
    const size_t stopped = handler.idles();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handler.idles(), stopped) << "ticks after the stop";
}

TEST_F(ReceiverThreads, ProtectedDatagramThatFailsIsDroppedAndTheNextProcessed)
{
    constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f";
    instance.config().currentStreamKey.set(kKey);
    instance.config().streamProtectionActive = true;
    const int port = startListening();
    ASSERT_TRUE(nettest::sendUdp(port, numbered(7, 50))); // not protected
    // Only a sane packet passes the key check: a header, then the payload.
    nettest::HeaderFields fields;
    fields.timestamp = 0x0800;
    const auto packet = nettest::buildPacket(fields, std::vector<uint8_t>(42, 0xAA));
    uint32_t sequence = 0;
    std::memcpy(&sequence, packet.data(), 4);
    const auto good = nettest::protectPacket(packet, nettest::keyFromHex(kKey));
    ASSERT_TRUE(nettest::sendUdp(port, good));
    ASSERT_TRUE(handler.waitForCount(1));
    EXPECT_TRUE(instance.log().waitFor("Failed to decrypt packet"));
    receiver.stop();
    const auto handled = handler.handled();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].sequence, sequence);
    EXPECT_EQ(handled[0].size, 50u);
}

TEST_F(ReceiverThreads, StopIsHarmlessTwiceAndARestartBeginsAfresh)
{
    receiver.stop(); // never started
    int port = startListening();
    EXPECT_FALSE(receiver.start()) << "a running receiver keeps its threads";
    ASSERT_TRUE(nettest::sendUdp(port, numbered(1)));
    ASSERT_TRUE(handler.waitForCount(1));
    receiver.stop();
    receiver.stop();
    EXPECT_EQ(receiver.sourceCount(), 0u) << "stop drops the sources";

    port = startListening();
    ASSERT_TRUE(nettest::sendUdp(port, numbered(2)));
    ASSERT_TRUE(handler.waitForCount(2));
    receiver.stop();
    EXPECT_EQ(handler.handled()[1].sequence, 2u);
}

TEST_F(ReceiverThreads, StopEndsAReceiveThreadWaitingForAFreeSlot)
{
    RecordingHandler slowHandler;
    Receiver small(instance.configPtr(), &slowHandler, 4);
    const AtScopeEnd release([&] {
        slowHandler.openGate();
        small.stop();
    });
    ASSERT_TRUE(small.start());
    const int port = nettest::freeUdpPort();
    openOn(small, small.firstSourceId(), port);
    slowHandler.closeGate();
    for (uint32_t i = 0; i < 12; ++i)
        ASSERT_TRUE(nettest::sendUdp(port, numbered(i)));
    // The process thread holds the first datagram at the gate and the four
    // slots are filled: the receive thread now waits for a free slot.
    ASSERT_TRUE(slowHandler.waitForArrivals(1));
    ASSERT_TRUE(waitUntil([&] { return instance.status().sendersReported.load() >= 4; }));

    std::jthread stopper([&] { small.stop(); });
    EXPECT_TRUE(waitUntil([&] { return !small.running(); }, 5s)) << "stop reaches the waiting receive thread";
    slowHandler.openGate(); // the process thread finishes its datagram and ends
    stopper.join();
    EXPECT_FALSE(small.running());
    EXPECT_TRUE(instance.log().waitFor("Stopping receiver process loop, not running"));
    const auto handled = slowHandler.handled();
    ASSERT_GE(handled.size(), 1u);
    EXPECT_LT(handled.size(), 12u) << "datagrams still in the ring at stop are not processed";
    EXPECT_EQ(handled[0].sequence, 0u);
}

TEST_F(ReceiverThreads, StopWithoutSocketsEndsAtOnce)
{
    ASSERT_TRUE(receiver.start());
    std::this_thread::sleep_for(20ms);
    receiver.stop(); // a hang here fails the test by its time-out
    EXPECT_FALSE(receiver.running());
}

TEST_F(ReceiverThreads, TwoSourcesAreBothReadWithTheirPorts)
{
    ASSERT_TRUE(receiver.start());
    const int portA = nettest::freeUdpPort();
    openOn(receiver, receiver.addSource(), portA);
    const int portB = nettest::freeUdpPort();
    openOn(receiver, receiver.addSource(), portB);
    ASSERT_TRUE(nettest::sendUdp(portA, numbered(1)));
    ASSERT_TRUE(nettest::sendUdp(portB, numbered(2)));
    ASSERT_TRUE(handler.waitForCount(2));
    receiver.stop();
    for (const Handled& h : handler.handled())
        EXPECT_EQ(h.port, h.sequence == 1 ? portA : portB);
}

TEST_F(ReceiverThreads, SourceReopenedUnderTrafficNeverBreaksTheReceiveThread)
{
    const int port = startListening();
    {
        const std::jthread sender = trafficTo(port, 100us);
        const int32_t id = receiver.firstSourceId();
        for (int i = 0; i < 50; ++i)
            openOn(receiver, id, port); // close + open while the thread polls the socket
    }
    const size_t before = handler.handled().size();
    ASSERT_TRUE(nettest::sendUdp(port, numbered(999999)));
    EXPECT_TRUE(handler.waitForCount(before + 1)) << "the re-opened socket is still read";
    receiver.stop();
}

TEST_F(ReceiverThreads, ASecondReceiverOnTheSamePortIsRefusedAndTheFirstKeepsReceiving)
{
    // A second decoder given the same unicast port: its open fails and
    // says why, also when it tries again after the first re-opened its
    // port, and every datagram still reaches the first.
    const int port = startListening();
    nettest::TestInstance otherInstance;
    RecordingHandler otherHandler;
    Receiver other{otherInstance.configPtr(), &otherHandler};
    ASSERT_TRUE(other.start());
    const std::string inUse = "UDP port " + std::to_string(port) + " is in use by another program";
    openOn(other, other.firstSourceId(), port);
    openOn(receiver, receiver.firstSourceId(), port);
    openOn(other, other.firstSourceId(), port);
    EXPECT_EQ(otherInstance.statusCount(inUse), 2u);
    EXPECT_EQ(instance.statusCount("Could not bind socket"), 0u);
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(nettest::sendUdp(port, numbered(i)));
    EXPECT_TRUE(handler.waitForCount(20));
    other.stop();
    receiver.stop();
    EXPECT_TRUE(otherHandler.handled().empty());
    EXPECT_EQ(otherInstance.flushedLog().count(inUse), 2u);
}

TEST_F(ReceiverThreads, TwoHundredStartStopCyclesUnderTraffic)
{
    const int port = nettest::freeUdpPort();
    std::jthread sender = trafficTo(port, 50us);
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_TRUE(receiver.start()) << cycle;
        openOn(receiver, receiver.firstSourceId(), port);
        if (cycle % 3 == 0)
            std::this_thread::sleep_for(1ms);
        receiver.stop();
        ASSERT_FALSE(receiver.running());
    }
    // After the churn the receiver still works: one more cycle, held open
    // until traffic arrives (the short cycles may all end before the first
    // datagram on a slow, sanitized build).
    ASSERT_TRUE(receiver.start());
    openOn(receiver, receiver.firstSourceId(), port);
    EXPECT_TRUE(handler.waitForCount(1)) << "traffic reaches the handler after the start-stop cycles";
    receiver.stop();
    sender = {}; // stops and joins
}

TEST_F(ReceiverThreads, ASlowSourceChangeDoesNotHoldUpTheOtherSources)
{
    // A change that blocks (a slow name resolver) after waking the receive
    // thread: the thread must go on reading the sources that stand.
    const int port = startListening();
    const int32_t other = receiver.addSource();
    std::mutex gateMutex;
    std::condition_variable gate;
    bool release = false;
    std::thread change([&] {
        receiver.withSource(other, [&](Networking::UdpSource& source, int32_t&) {
            source.close();
            std::unique_lock lock(gateMutex);
            gate.wait(lock, [&] { return release; });
        });
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(nettest::sendUdp(port, numbered(7)));
    EXPECT_TRUE(handler.waitForCount(1, 3s)) << "the standing source is read during the change";
    {
        std::lock_guard lock(gateMutex);
        release = true;
    }
    gate.notify_all();
    change.join();
    receiver.stop();
}

} // namespace
