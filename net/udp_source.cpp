#include "net/udp_source.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "net/socket_error.h"
#include "net/user_report.h"
#include "status/instance_config.h"

namespace Networking {

namespace {

// getaddrinfo() results, freed on scope exit.
struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList()
    {
        if (head != nullptr)
            freeaddrinfo(head);
    }
};

bool isAllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

bool setAddressReuse(int fd, bool on)
{
    const int value = on ? 1 : 0;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0;
}

int32_t boundPortOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// ---- SocketHandle -----------------------------------------------------------

SocketHandle::~SocketHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void SocketHandle::retire()
{
    if (retired_.exchange(true, std::memory_order_acq_rel))
        return;
    // Until the last holder closes it the socket still holds its port: with
    // reuse on, our own next socket can bind that port beside it.
    setAddressReuse(fd_, true);
    // Wakes a thread blocked in poll() on it; errors (for example on a
    // socket that never bound) change nothing.
    ::shutdown(fd_, SHUT_RDWR);
}

SocketManager::~SocketManager()
{
    if (socketOpen_ && socket_)
        socket_->retire();
    socket_.reset();
    socketOpen_ = false;
}

// ---- UdpSource ----------------------------------------------------------------

UdpSource::~UdpSource()
{
    if (joined_)
        leaveMulticast();
    if (socketOpen_)
        close();
    config_->logger().log(QuillLogger::kInfo, "Stopped listening on port {}", port_);
}

bool UdpSource::validPortText() const
{
    const bool signedNumber = !port_.empty() && (port_[0] == '-' || port_[0] == '+') && isAllDigits(port_.substr(1));
    if (signedNumber)
        return false;
    if (!isAllDigits(port_))
        return !port_.empty(); // a service name: getaddrinfo decides
    if (port_.size() > 5)
        return false;
    const long value = std::strtol(port_.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

bool UdpSource::createSocket(int family)
{
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    socket_ = std::make_shared<SocketHandle>(fd);
    return true;
}

void UdpSource::open()
{
    if (socketOpen_)
        close();
    listening_ = false;

    if (!validPortText()) {
        reportToUser(*config_, kStatusError, QuillLogger::kError,
                     "Cannot listen on port \"{}\": ports are 1 to 65535", port_);
        return;
    }

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = ipMode_ == kIpModeIpv4 ? AF_INET : ipMode_ == kIpModeIpv6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    AddressList addresses;
    const int lookup = getaddrinfo(nullptr, port_.c_str(), &hints, &addresses.head);
    if (lookup != 0 || addresses.head == nullptr) {
        reportToUser(*config_, kStatusError, QuillLogger::kError, "Failed getting address info: {}",
                     addressInfoErrorText(lookup));
        return;
    }

    if (ipMode_ == kIpModeAutomatic) {
        // Dual stack: an IPv6 socket that also takes IPv4 lets encoders of
        // both families reach us. glibc lists 0.0.0.0 first, so look for
        // the IPv6 wildcard rather than taking the first entry.
        ipMode_ = kIpModeIpv4;
        for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
            if (a->ai_family == AF_INET6)
                ipMode_ = kIpModeIpv6;
        }
    }

    int family = ipMode_ == kIpModeIpv4 ? AF_INET : AF_INET6;
    if (!createSocket(family)) {
        const SocketError error = lastSocketError();
        if (family != AF_INET6) {
            reportToUser(*config_, kStatusError, QuillLogger::kError,
                         "Could not create socket for port {}: {} ({})", port_, error.text, error.code);
            return;
        }
        // No IPv6 in this kernel: listen on IPv4 only.
        reportToUser(*config_, kStatusWarning, QuillLogger::kWarning,
                     "Could not create an IPv6 socket, switching to IPV4 only. Error {} ({})", error.text,
                     error.code);
        ipMode_ = kIpModeIpv4;
        family = AF_INET;
        if (!createSocket(family)) {
            const SocketError error4 = lastSocketError();
            reportToUser(*config_, kStatusError, QuillLogger::kError,
                         "Could not create socket for port {}: {} ({})", port_, error4.text, error4.code);
            return;
        }
    } else if (family == AF_INET6) {
        int off = 0;
        if (setsockopt(socket_->fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            const SocketError error = lastSocketError();
            reportToUser(*config_, kStatusWarning, QuillLogger::kWarning,
                         "IPV6_V6ONLY cannot be turned off, switching to IPV4 only. Error {} ({})", error.text,
                         error.code);
            socket_.reset();
            ipMode_ = kIpModeIpv4;
            family = AF_INET;
            if (!createSocket(family)) {
                const SocketError error4 = lastSocketError();
                reportToUser(*config_, kStatusError, QuillLogger::kError,
                             "Could not create socket for port {}: {} ({})", port_, error4.text, error4.code);
                return;
            }
        }
    }
    socketOpen_ = true;
    const int fd = socket_->fd();

    // Address reuse only where listeners must share the port: the members
    // of a multicast group. On a unicast port it would let a second program
    // (a second decoder given the same port) bind beside us, and Linux then
    // hands the stream's datagrams to that newer socket: without it, the
    // later bind fails and the program that plays keeps its stream.
    if (multicastWanted_ && !setAddressReuse(fd, true)) {
        const SocketError error = lastSocketError();
        reportToUser(*config_, kStatusError, QuillLogger::kError, "Failed to enable SO_REUSEADDR {} ({})",
                     error.text, error.code);
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        const SocketError error = lastSocketError();
        reportToUser(*config_, kStatusError, QuillLogger::kError, "Failed to enable SO_BROADCAST {} ({})",
                     error.text, error.code);
    }
    configureReceiveBuffer();

    // Bind to the wildcard address of our family; the port comes from the
    // lookup (a service name resolves there).
    bool bound = false;
    SocketError bindError;
    bool triedAny = false;
    uint16_t portNetworkOrder = 0;
    for (const addrinfo* a = addresses.head; a != nullptr && !bound; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            portNetworkOrder = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_port;
        else if (a->ai_family == AF_INET6)
            portNetworkOrder = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_port;
        if (a->ai_family != family)
            continue;
        triedAny = true;
        bound = bindSocket(a->ai_addr, a->ai_addrlen, ntohs(portNetworkOrder), bindError);
    }
    if (!bound && !triedAny) {
        // The lookup offered only the other family (IPv6 fell back to IPv4).
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = portNetworkOrder;
        bound = bindSocket(reinterpret_cast<const sockaddr*>(&any), sizeof any, ntohs(portNetworkOrder), bindError);
    }
    if (!bound) {
        reportToUser(*config_, kStatusError, QuillLogger::kError, "Could not bind socket for port {}: {} ({})",
                     port_, bindError.text, bindError.code);
        if (bindError.code == EADDRINUSE)
            reportToUser(*config_, kStatusError, QuillLogger::kError,
                         "UDP port {} is in use by another program (a second decoder?): this decoder receives "
                         "nothing on it. Give each decoder a port of its own",
                         port_);
        // An unbound socket receives nothing; it is not kept as open.
        close();
        return;
    }

    listening_ = true;
    config_->logger().log(QuillLogger::kInfo, "Now listening on port {}", port_);
    if (multicastWanted_)
        addMembership();
    notifySocketsChanged();
}

bool UdpSource::bindSocket(const sockaddr* address, socklen_t length, uint16_t port, SocketError& error)
{
    const int fd = socket_->fd();
    if (::bind(fd, address, length) == 0)
        return true;
    error = lastSocketError();
    // Our own socket of the previous open may still hold the port: the
    // receive thread lets go of it only after this change. It was retired
    // with address reuse on, so with reuse on for the bind we take the port
    // over from it; then reuse goes off again unless a group shares the port.
    const std::shared_ptr<SocketHandle> previous = previous_.lock();
    if (error.code != EADDRINUSE || multicastWanted_ || !previous || boundPortOf(previous->fd()) != port
        || !setAddressReuse(fd, true))
        return false;
    if (::bind(fd, address, length) != 0) {
        error = lastSocketError();
        setAddressReuse(fd, false);
        return false;
    }
    setAddressReuse(fd, false);
    return true;
}

void UdpSource::configureReceiveBuffer()
{
    const int fd = socket_->fd();
    int requested = kReceiveBufferBytes;
    // With CAP_NET_ADMIN the system limit does not apply; without it this
    // fails quietly and the ordinary request below is capped by the limit.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &requested, sizeof requested) != 0
        && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested) != 0) {
        const SocketError error = lastSocketError();
        reportToUser(*config_, kStatusError, QuillLogger::kError,
                     "Failed to set socket receive buffer size to {} bytes: {} ({})", kReceiveBufferBytes,
                     error.text, error.code);
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        granted = 0;
    grantedReceiveBuffer_ = granted;
    // Linux caps the request at net.core.rmem_max without an error (and
    // reports twice the capped value, its bookkeeping included).
    if (granted < kReceiveBufferBytes) {
        config_->logger().log(QuillLogger::kWarning,
                              "The system granted a receive buffer of {} bytes for port {} instead of {}: "
                              "the backlog while packet processing is held up is smaller. Raise the limit "
                              "with \"sysctl -w net.core.rmem_max={}\" (and in /etc/sysctl.d/ to keep it)",
                              granted, port_, kReceiveBufferBytes, kReceiveBufferBytes);
    }
}

void UdpSource::close()
{
    if (!socketOpen_)
        return;
    if (socket_)
        socket_->retire();
    previous_ = socket_;
    socket_.reset();
    socketOpen_ = false;
    // A closed socket is neither bound nor a member of any group.
    listening_ = false;
    joined_ = false;
    notifySocketsChanged();
}

int32_t UdpSource::boundPort() const
{
    if (!socketOpen_ || !socket_ || !listening_)
        return 0;
    return boundPortOf(socket_->fd());
}

bool UdpSource::joinMulticast(const std::string& group, const std::string& interfaceAddress)
{
    config_->logger().log(QuillLogger::kInfo, "Subscribing to multicast address {} at interface {}", group,
                          interfaceAddress);

    // Check both texts before anything changes: a mistyped address must not
    // cost the membership that works now.
    in_addr groupAddress{};
    in_addr interfaceIn{};
    if (!group.empty()) {
        const std::string groupText = group.substr(0, 65);
        if (inet_pton(AF_INET, groupText.c_str(), &groupAddress) != 1 || !IN_MULTICAST(ntohl(groupAddress.s_addr))) {
            reportToUser(*config_, kStatusError, QuillLogger::kError,
                         "Could not subscribe to multicast address {}: not an IPv4 multicast address", group);
            return false;
        }
        if (!interfaceAddress.empty()) {
            const std::string interfaceText = interfaceAddress.substr(0, 65);
            if (inet_pton(AF_INET, interfaceText.c_str(), &interfaceIn) != 1) {
                reportToUser(*config_, kStatusError, QuillLogger::kError,
                             "Could not subscribe to multicast address {}: interface address {} is not an "
                             "IPv4 address",
                             group, interfaceAddress);
                return false;
            }
        }
    }

    if (joined_)
        leaveMulticast();
    if (group.empty()) {
        // Clearing the group also clears a membership still pending.
        multicastWanted_ = false;
        return true;
    }

    membership_.imr_multiaddr = groupAddress;
    membership_.imr_interface.s_addr = interfaceAddress.empty() ? htonl(INADDR_ANY) : interfaceIn.s_addr;

    bool reopen = false;
    if (ipMode_ != kIpModeIpv4) {
        config_->logger().log(QuillLogger::kInfo, "Switching to IPV4...");
        ipMode_ = kIpModeIpv4;
        reopen = true;
    }
    multicastWanted_ = true;
    if (!listening_)
        return true; // joined by the next successful open

    if (reopen) {
        close();
        open(); // joins after its bind
        if (!listening_ || !joined_)
            return false;
    } else if (!addMembership()) {
        return false;
    }
    config_->logger().log(QuillLogger::kInfo, "Subscribed to multicast address {} on nic {}", group,
                          interfaceAddress);
    return true;
}

bool UdpSource::addMembership()
{
    if (!multicastWanted_)
        return false;
    if (!socketOpen_ || !socket_) {
        reportToUser(*config_, kStatusError, QuillLogger::kError,
                     "Could not subscribe to multicast address: {} ({})", "no socket", 0);
        return false;
    }
    // The group's other listeners on this machine share the port with us.
    if (!setAddressReuse(socket_->fd(), true)) {
        const SocketError error = lastSocketError();
        reportToUser(*config_, kStatusError, QuillLogger::kError, "Failed to enable SO_REUSEADDR {} ({})",
                     error.text, error.code);
    }
    if (setsockopt(socket_->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership_, sizeof membership_) != 0) {
        const SocketError error = lastSocketError();
        reportToUser(*config_, kStatusError, QuillLogger::kError,
                     "Could not subscribe to multicast address: {} ({})", error.text, error.code);
        return false;
    }
    joined_ = true;
    return true;
}

void UdpSource::leaveMulticast()
{
    multicastWanted_ = false;
    config_->logger().log(QuillLogger::kInfo, "Unsubscribing multicast");
    // A unicast port again: no later program may bind beside us.
    if (socketOpen_ && socket_)
        (void)setAddressReuse(socket_->fd(), false);
    if (!joined_)
        return;
    if (!socketOpen_ || !socket_) {
        joined_ = false; // the membership ended with the socket
        return;
    }
    if (setsockopt(socket_->fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership_, sizeof membership_) != 0) {
        const SocketError error = lastSocketError();
        reportToUser(*config_, kStatusError, QuillLogger::kError, "Could not leave multicast group: {} ({})",
                     error.text, error.code);
        return;
    }
    joined_ = false;
}

void UdpSource::notifySocketsChanged()
{
    if (socketsChanged_)
        socketsChanged_();
}

} // namespace Networking
