#pragma once
// Loopback helpers for the web server tests: a free TCP port, a raw TCP
// client (optionally bound to another loopback address such as 127.0.0.2),
// and a socket pair that captures what a ReplyWriter sends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "web/reply_writer.h"
#include "web/socket_io.h"

namespace webtest {

int freeTcpPort();

class TestClient {
public:
    // Connects to 127.0.0.1:port from `fromAddress`; connected() tells.
    explicit TestClient(int port, const char* fromAddress = "127.0.0.1");
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Everything until the server closes (or the time-out passes).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Exactly `count` bytes, or fewer on close / time-out.
    std::string readBytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when the server closed the connection within the time-out.
    bool closedByServer(std::chrono::milliseconds timeout);
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// "GET <target> HTTP/1.0" with the extra header lines, read to the end,
// without the security header lines every reply carries (see
// withoutSecurityHeaders; rawHttpGet keeps them).
std::string httpGet(int port, const std::string& target, const std::string& extraHeaders = "");
std::string rawHttpGet(int port, const std::string& target, const std::string& extraHeaders = "");

// A reply with web::kSecurityHeaders taken out from right after its status
// line, where the reply writer puts them; other replies as they are. Lets
// tests compare heads as the routes write them.
std::string withoutSecurityHeaders(const std::string& reply);

// A ReplyWriter writing into one end of a socket pair; a thread collects
// the other end. take() ends the writing side and returns what arrived.
class CapturedReply {
public:
    // `sendTimeout`: how long a send may wait for the collecting thread (a
    // long reply on a loaded machine needs more than the default).
    CapturedReply(bool webSocket = false, std::chrono::milliseconds sendTimeout = std::chrono::milliseconds(100));
    ~CapturedReply();
    web::ReplyWriter& writer() { return *writer_; }
    // What arrived, without the security header lines (see
    // withoutSecurityHeaders); takeRaw() keeps them.
    std::string take();
    std::string takeRaw();

private:
    int fds_[2] = {-1, -1};
    web::StopSignal stop_;
    std::unique_ptr<web::Connection> connection_;
    std::unique_ptr<web::ReplyWriter> writer_;
    std::string received_;
    std::thread reader_;
};

// Masked client frame (key 0x37 0xFA 0x21 0x3D).
std::string clientFrame(uint8_t firstByte, const std::string& payload);

} // namespace webtest
