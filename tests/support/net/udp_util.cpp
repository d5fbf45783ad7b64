/*
 * Makes short-lived IPv4 and IPv6 datagram sockets with plain POSIX calls, so tests can send to
 * and receive from code on the same machine. Both unicast senders share one loopback helper, which
 * leaves the descriptor open; the caller decides when its source port is given back. Failures come
 * back as false, zero or an empty optional rather than as exceptions.
 */
#include "support/net/udp_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

int freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick an unused port; getsockname then reads back which one it chose.
    // If the bind fails, the function returns 0.
    address.sin_port = 0;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool ipv6LoopbackAvailable()
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Creating an IPv6 socket can succeed on a host without ::1, so only a bind to that address
    // counts as proof. The zeroed port lets the kernel choose one.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

namespace {

// Sends to the loopback address of the socket's family at `port`.
bool sendToLoopback(int fd, int port, const std::vector<uint8_t>& bytes, bool ipv6)
{
    ssize_t sent = -1;
    if (ipv6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = in6addr_loopback;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        // MSG_NOSIGNAL makes a failing send report through its return value instead of SIGPIPE.
        sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // An empty datagram counts as sent, since 0 equals its size; a failed send leaves -1, which
    // matches no size.
    return sent == static_cast<ssize_t>(bytes.size());
}

} // namespace

bool sendUdp(int port, const std::vector<uint8_t>& bytes, bool ipv6)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    const bool sent = sendToLoopback(fd, port, bytes, ipv6);
    ::close(fd);
    return sent;
}

bool sendUdpEachFromItsOwnPort(int port, const std::vector<std::vector<uint8_t>>& datagrams)
{
    std::vector<int> sockets;
    bool sentAll = true;
    for (const std::vector<uint8_t>& bytes : datagrams) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            sentAll = false;
            break;
        }
        // Stored before sending, so the loop at the end also closes a socket whose send failed.
        sockets.push_back(fd);
        if (!sendToLoopback(fd, port, bytes, false)) {
            sentAll = false;
            break;
        }
    }
    for (int fd : sockets)
        ::close(fd);
    return sentAll;
}

bool sendMulticast(const std::string& group, int port, const std::vector<uint8_t>& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    const unsigned char loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, group.c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const ssize_t sent =
        ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<std::vector<uint8_t>> receiveWithin(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    // A time-out gives 0 and an error -1; both end as no datagram.
    if (::poll(&p, 1, timeoutMs) <= 0)
        return std::nullopt;
    // Larger than the biggest IPv4 UDP payload of 65507 bytes, so a datagram is not cut short.
    std::vector<uint8_t> buffer(65536);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero is not a failure here: an empty datagram returns an empty vector, distinct from
    // nullopt.
    if (n < 0)
        return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

PortBlocker::PortBlocker(int port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

PortBlocker::~PortBlocker()
{
    // Tests the descriptor and not bound_, because a socket whose bind failed is still open.
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace nettest
