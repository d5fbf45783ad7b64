/*
 * Exercises the web code over real sockets. TestClient connects, sends raw bytes and reads them
 * back under a deadline; the GET helpers wrap one such exchange and return the reply as a string.
 * CapturedReply needs no server: its ReplyWriter sends into a socket pair while a thread drains
 * the other end, and taking the reply ends the writing side and joins that thread before the text
 * is touched. clientFrame builds the bytes of a masked WebSocket frame for sending.
 */
#include "support/web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace webtest {
namespace {

using Clock = std::chrono::steady_clock;

// Takes a deadline rather than a duration, so loops can call it repeatedly without stretching
// their total time. A hang-up also counts as readable, and the recv that follows then reports it.
// Less than a millisecond left rounds to 0 and counts as expired.
bool waitReadable(int fd, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

} // namespace

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that the caller can bind the port itself.
int freeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TestClient::TestClient(int port, const char* fromAddress)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromAddress, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind must come first, as connect would otherwise choose the source address. The local port
    // stays 0, so the kernel picks it. On failure fd_ becomes -1, which makes the other methods
    // return false or an empty string.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TestClient::~TestClient() { close(); }

void TestClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Lets close() run again, as it does in the destructor after an explicit call, without closing
    // a descriptor number that has since been reused.
    fd_ = -1;
}

// A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
// error return instead of a SIGPIPE that would end the test process.
bool TestClient::send(const std::string& bytes)
{
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The time-out covers the whole read, not each piece. On expiry it returns what has arrived so
// far, which looks the same as a normal close.
std::string TestClient::readAll(std::chrono::milliseconds timeout)
{
    std::string out;
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (fd_ >= 0 && waitReadable(fd_, deadline)) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

std::string TestClient::readBytes(std::size_t count, std::chrono::milliseconds timeout)
{
    std::string out;
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (fd_ >= 0 && out.size() < count && waitReadable(fd_, deadline)) {
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // call. With count 10 and 6 bytes read, it asks for at most 4.
        const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// Reads and discards pending data, because the close only shows after it. A receive error such as
// a reset also counts as closed; a client that never connected gives false.
bool TestClient::closedByServer(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    while (fd_ >= 0 && waitReadable(fd_, deadline)) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0)
            return true;
    }
    return false;
}

std::string withoutSecurityHeaders(const std::string& reply)
{
    if (!reply.starts_with("HTTP/"))
        return reply;
    const auto lineEnd = reply.find("\r\n");
    // The block must follow the status line byte for byte; a reply with other lines in between
    // comes back whole.
    if (lineEnd == std::string::npos || reply.compare(lineEnd + 2, web::kSecurityHeaders.size(), web::kSecurityHeaders) != 0)
        return reply;
    return reply.substr(0, lineEnd + 2) + reply.substr(lineEnd + 2 + web::kSecurityHeaders.size());
}

std::string httpGet(int port, const std::string& target, const std::string& extraHeaders)
{
    return withoutSecurityHeaders(rawHttpGet(port, target, extraHeaders));
}

// Each line in extraHeaders must end in CRLF, as only the blank line that ends the head is added
// here. The read lasts until the server closes, or until readAll's default time-out if it doesn't.
std::string rawHttpGet(int port, const std::string& target, const std::string& extraHeaders)
{
    TestClient client(port);
    client.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraHeaders +
                "\r\n");
    return client.readAll();
}

CapturedReply::CapturedReply(bool webSocket, std::chrono::milliseconds sendTimeout)
{
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    // Asks for 4 MiB in both directions of travel, so that long replies seldom have to wait for
    // the collecting thread.
    int size = 4 << 20;
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    connection_ = std::make_unique<web::Connection>(fds_[0], stop_, sendTimeout);
    writer_ = std::make_unique<web::ReplyWriter>();
    writer_->begin(connection_.get(), webSocket);
    // Started last, once the descriptors are set. From here on received_ belongs to this thread
    // until takeRaw() joins it.
    reader_ = std::thread([this] {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(fds_[1], buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received_.append(buffer, static_cast<std::size_t>(got));
        }
    });
}

CapturedReply::~CapturedReply()
{
    // Joins the reader if nobody has taken the reply yet; destroying a std::thread that is still
    // joinable would terminate the program. The descriptors may be closed only after that, as the
    // thread reads from one.
    take();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

std::string CapturedReply::take() { return withoutSecurityHeaders(takeRaw()); }

// Shutting down the writing side lets the reader drain what is queued, then see end of stream and
// finish. Nothing can be sent afterwards, and a second call returns an empty string because the
// first one swapped the text out.
std::string CapturedReply::takeRaw()
{
    ::shutdown(fds_[0], SHUT_WR);
    if (reader_.joinable())
        reader_.join();
    std::string out;
    out.swap(received_);
    return out;
}

// firstByte carries the FIN bit and opcode, such as 0x81 for a final text frame. The length takes
// the shortest form, with 0x80 marking the frame as masked: 5 bytes give 0x85, 300 give 0xFE 0x01
// 0x2C, and 70000 give 0xFF and eight big-endian bytes.
std::string clientFrame(uint8_t firstByte, const std::string& payload)
{
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string frame(1, static_cast<char>(firstByte));
    if (payload.size() <= 125) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 65535) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    frame.append(reinterpret_cast<const char*>(key), 4);
    // The key index counts from the payload's start, not the frame's. A leading 'A' (0x41) goes
    // out as 0x41 ^ 0x37 = 0x76.
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

} // namespace webtest
