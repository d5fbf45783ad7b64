#pragma once
// One UDP listening socket of the receiver: its port, the IP mode
// (automatic, IPv4, IPv6) and an optional IPv4 multicast group joined on a
// chosen local interface. Every failure is reported (log line and status
// message with the system's error text), never thrown.
//
// The socket descriptor lives in a SocketHandle shared with the receive
// thread: closing the source shuts the socket down (which wakes a thread
// waiting on it) but the descriptor itself is closed only when the last
// holder lets go, so the receive thread never polls or reads a descriptor
// number that has been closed and perhaps reused for another file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/socket_error.h"

class QuillmuxInstanceConfig;

namespace Networking {

// Requested size of a socket's receive buffer: the backlog while the
// packet process thread is held up.
inline constexpr int kReceiveBufferBytes = 4'000'000;

enum IpMode : int32_t {
    kIpModeAutomatic = 0, // dual stack where the system allows it
    kIpModeIpv4 = 1,
    kIpModeIpv6 = 2,
};

// SO_REUSEADDR on or off; false when the system refuses.
bool setAddressReuse(int fd, bool on);
// The local port a socket is bound to; 0 when it is not bound.
int32_t boundPortOf(int fd);

class SocketHandle {
public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int fd() const { return fd_; }

    // Shuts the socket down both ways and marks it as no longer in use; a
    // thread that holds the handle skips it from now on.
    void retire();
    bool retired() const { return retired_.load(std::memory_order_acquire); }

private:
    const int fd_;
    std::atomic<bool> retired_{false};
};

class SocketManager {
public:
    explicit SocketManager(QuillmuxInstanceConfig* config) : config_(config) {}
    virtual ~SocketManager();
    SocketManager(const SocketManager&) = delete;
    SocketManager& operator=(const SocketManager&) = delete;

    bool socketOpen() const { return socketOpen_; }
    int32_t ipMode() const { return ipMode_; }
    std::shared_ptr<SocketHandle> socketHandle() const { return socket_; }

protected:
    QuillmuxInstanceConfig* config_;
    bool socketOpen_ = false;
    int32_t ipMode_ = kIpModeAutomatic;
    std::shared_ptr<SocketHandle> socket_;
};

class UdpSource final : public SocketManager {
public:
    explicit UdpSource(QuillmuxInstanceConfig* config) : SocketManager(config) {}
    ~UdpSource() override;

    // The port as decimal text ("8854"). Ports are 1 to 65535; open()
    // refuses anything else with a message.
    void setPort(std::string portText) { port_ = std::move(portText); }
    const std::string& port() const { return port_; }

    void setIpMode(int32_t mode) { ipMode_ = mode; }

    // Creates, configures and binds the socket; joins a configured multicast
    // group after the bind. The outcome is in socketOpen() and listening().
    void open();

    // Shuts down and releases the socket; a no-op without one.
    void close();

    // Records a multicast group and the interface address to join it on
    // (empty: any interface) and joins at once when listening. An empty
    // group leaves and forgets the membership. Texts that are not IPv4
    // addresses (or a group that is not a multicast address) are refused
    // with a message and change nothing. Switches the source to IPv4
    // (re-opening it) because membership is IPv4 only. Returns false when
    // the request was refused or the join failed.
    bool joinMulticast(const std::string& group, const std::string& interfaceAddress);

    // The join itself; false when no group is wanted or the system refuses.
    bool addMembership();

    // Drops the membership.
    void leaveMulticast();

    bool listening() const { return listening_; }
    bool joined() const { return joined_; }
    bool multicastWanted() const { return multicastWanted_; }

    // The port the socket is bound to (0 when not bound).
    int32_t boundPort() const;

    // Receive buffer size the system granted at the last open (0 before).
    int grantedReceiveBuffer() const { return grantedReceiveBuffer_; }

    // Called after the socket was opened or closed, so a waiting receive
    // thread looks at the new socket at once.
    void setSocketsChangedCallback(std::function<void()> callback) { socketsChanged_ = std::move(callback); }

private:
    bool validPortText() const;
    bool createSocket(int family);
    // Binds our socket to `address`; false with the system's error in
    // `error`. Takes the port over from our own previous socket where that
    // still holds it, never from another program's.
    bool bindSocket(const sockaddr* address, socklen_t length, uint16_t port, SocketError& error);
    void configureReceiveBuffer();
    void notifySocketsChanged();

    std::string port_;
    bool listening_ = false;
    bool joined_ = false;
    bool multicastWanted_ = false;
    ip_mreq membership_{};
    int grantedReceiveBuffer_ = 0;
    std::function<void()> socketsChanged_;
    // The socket of the previous open, while anyone still holds it.
    std::weak_ptr<SocketHandle> previous_;
};

} // namespace Networking
