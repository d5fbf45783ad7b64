#pragma once
// Response and send primitives of one worker: texts and bytes, the "200 OK"
// head, error replies, and the text queue that collects a reply of unknown
// length and sends it as plain bytes (HTTP) or as WebSocket frames.
//
// Replies are HTTP/1.0 without a length: the worker closes the connection
// after each reply. Every reply head passes through sendBytes(), which puts
// kSecurityHeaders after its status line, whoever wrote the head. No reply carries "Access-Control-Allow-Origin": the
// interface is served from this server only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/socket_io.h"

namespace web {

inline constexpr std::size_t kReplyBufferSize = 526336;
// A deferred reply is held up to this size; a longer one goes out in
// pieces of about this size, so a reply of any length costs little memory.
inline constexpr std::size_t kDeferredPieceLimit = 256 * 1024;
inline constexpr std::size_t kFrameReserve = 18; // room for a frame header in front of the text
inline constexpr std::size_t kQueueFlushLimit = 524287;

// Sent right after the status line of every HTTP reply (but the 101 of a
// WebSocket upgrade, which has no content): no other site may
// embed a reply (script, image, style) or frame a page, and no content type
// is guessed. The classic interface frames its own pages, so frames of this
// server stay allowed.
inline constexpr std::string_view kSecurityHeaders =
    "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n"
    "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";

// A whole reply text with kSecurityHeaders after its status line, for
// replies sent without a writer (the listener's refusals).
std::string withSecurityHeaders(std::string_view reply);

inline constexpr std::string_view kCacheBlock = "Cache-Control: max-age=3600\r\n";
inline constexpr std::string_view kNoCacheBlock =
    "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";

// Server frame header (never masked) for a payload of `length` bytes: writes
// it so that it ends right at `payload`, returns where it starts.
uint8_t* writeFrameHeaderBefore(uint8_t* payload, uint8_t firstByte, uint64_t length);

// Server frame header into `out` (room for 10 bytes); returns its size.
std::size_t encodeFrameHeader(uint8_t* out, uint8_t firstByte, uint64_t length);

class ReplyWriter {
public:
    ReplyWriter() : buffer_(new uint8_t[kReplyBufferSize]) {}

    // A new connection: empty queue, no message in progress.
    void begin(Connection* connection, bool webSocket)
    {
        connection_ = connection;
        webSocket_ = webSocket;
        queued_ = kFrameReserve;
        messageInProgress_ = false;
        deferring_ = false;
        deferred_.clear();
        replyStart_ = true;
    }
    void setWebSocket(bool webSocket) { webSocket_ = webSocket; }
    bool webSocket() const { return webSocket_; }
    Connection& connection() { return *connection_; }
    // Whether the connection is gone or was cut (a failed send, a client
    // taken off the white list): nobody reads what would follow.
    bool cut() const { return connection_ != nullptr && connection_->broken(); }

    bool sendText(std::string_view text) { return sendBytes(text.data(), text.size()); }
    bool sendBytes(const void* data, std::size_t length);

    // While deferred, everything sent is kept and goes out at endDeferred():
    // the server defers while it holds its request mutex, so a client that
    // reads slowly never holds up the other workers. A reply that grows past
    // kDeferredPieceLimit goes out in pieces meanwhile, each sent with every
    // lock registered through LockReleasedWhileSending let go of, so
    // neither memory nor the locks are held for a slow reader.
    void beginDeferred() { deferring_ = true; }
    void endDeferred();
    // What the writer holds back while deferred (benchmarks and fuzzing
    // look at a reply without sending it: without a connection, begin(nullptr),
    // the whole reply is held).
    const std::string& deferredBytes() const { return deferred_; }
    // "HTTP/1.0 200 OK", the content type, the cache or no-cache block, the
    // empty line; one send.
    void sendHttpOkHeader(std::string_view contentType, bool cacheable);
    // On HTTP: status line, "Content-Type: text/html", the body. On a
    // WebSocket: one binary frame with the status (when it opens the message)
    // and the body with its NUL, cut to an even length.
    void sendErrorPage(int status, std::string_view statusText, std::string_view body);

    // The text queue.
    void queueText(std::string_view text);
    // Sends what the queue holds, as the frame that ends the message.
    void sendQueued();

    // The locks held around a deferred reply, innermost last (at most
    // kMaxHeldLocks); see LockReleasedWhileSending.
    static constexpr int kMaxHeldLocks = 4;
    struct HeldLock {
        void* lockable;
        void (*lock)(void*);
        void (*unlock)(void*);
    };
    void pushHeldLock(HeldLock lock);
    void popHeldLock();

    bool messageInProgress() const { return messageInProgress_; }
    void setMessageInProgress(bool inProgress) { messageInProgress_ = inProgress; }
    uint8_t* buffer() { return buffer_.get(); }

private:
    void flushQueue(bool final);
    // Sends or keeps (while deferred) bytes as they are.
    bool write(const void* data, std::size_t length);
    // Sends what is held and then `data`, with the held locks let go of.
    bool sendPieceUnlocked(const void* data, std::size_t length);

    std::unique_ptr<uint8_t[]> buffer_;
    Connection* connection_ = nullptr;
    bool webSocket_ = false;
    std::size_t queued_ = kFrameReserve;
    bool messageInProgress_ = false;
    bool deferring_ = false;
    bool replyStart_ = true; // nothing sent yet on this connection
    std::string deferred_;
    std::array<HeldLock, kMaxHeldLocks> heldLocks_{};
    int heldLockCount_ = 0;
};

// Registers a lock (anything with lock() and unlock(), held by the caller)
// that the writer lets go of while it sends a piece of a long deferred
// reply, for the lifetime of this object. Between pieces the locked state
// may change: the code writing the reply must hold nothing that depends on
// it across a send.
class LockReleasedWhileSending {
public:
    template <class Lockable>
    LockReleasedWhileSending(ReplyWriter& reply, Lockable& lockable) : reply_(reply)
    {
        reply_.pushHeldLock({&lockable, [](void* l) { static_cast<Lockable*>(l)->lock(); },
                             [](void* l) { static_cast<Lockable*>(l)->unlock(); }});
    }
    ~LockReleasedWhileSending() { reply_.popHeldLock(); }
    LockReleasedWhileSending(const LockReleasedWhileSending&) = delete;
    LockReleasedWhileSending& operator=(const LockReleasedWhileSending&) = delete;

private:
    ReplyWriter& reply_;
};

} // namespace web
