#pragma once
// Loopback helpers for socket tests: a free port, a sender, a bounded wait
// for a datagram on a descriptor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nettest {

// A UDP port that nothing listens on right now (bound once to port 0 and
// released again).
int freeUdpPort();

bool ipv6LoopbackAvailable();

// Sends one datagram to 127.0.0.1 (or ::1) on `port`. False when sending
// failed.
bool sendUdp(int port, const std::vector<uint8_t>& bytes, bool ipv6 = false);

// Sends each datagram to 127.0.0.1:port from a socket of its own, all kept
// open until the last is sent: a socket closed at once may hand its port to
// the next one, so separate sends alone do not make separate senders.
bool sendUdpEachFromItsOwnPort(int port, const std::vector<std::vector<uint8_t>>& datagrams);

// Sends to an IPv4 multicast group through the loopback interface.
bool sendMulticast(const std::string& group, int port, const std::vector<uint8_t>& bytes);

// Waits up to `timeoutMs` for a datagram on `fd` and returns it.
std::optional<std::vector<uint8_t>> receiveWithin(int fd, int timeoutMs);

// A socket bound to `port` on every IPv4 address without SO_REUSEADDR, so
// that a second bind of the port fails. Closed by the destructor.
class PortBlocker {
public:
    explicit PortBlocker(int port);
    ~PortBlocker();
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

} // namespace nettest
