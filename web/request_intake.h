#pragma once
// Request intake: reading one HTTP/1.0 request head into a buffer
// and taking it apart. Pure text work on caller-owned buffers; no sockets,
// no allocation, never a read past the received bytes. Whether a head is
// served is for the access rules (web/access/head_rules.h) to judge.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "web/socket_io.h"

namespace web {

inline constexpr std::size_t kRequestCapacity = 32768;

// Whether the head ends ("\r\n\r\n", or "\r\r") within buffer[0, newCount),
// looking only at bytes from four before `oldCount`, so a terminator split
// across two reads is found. "\n\n" alone does not end a head.
bool headEndsWithin(const uint8_t* buffer, std::size_t oldCount, std::size_t newCount);

enum class ReceiveEnd {
    HeadComplete, // the head's terminator arrived
    BufferFull, // 32,768 bytes without one: refused, see access::cutHeadRefusal()
    PeerClosed, // closed or failed after what arrived, before the head ended
};

// Takes the `got` bytes just read into `buffer` behind `count` (0 or less:
// the source ended or failed) and says how the head ended, or nothing while
// it goes on. Always writes the terminating NUL. For a reader that waits on
// many connections at once and reads each a piece at a time.
std::optional<ReceiveEnd> addHeadBytes(uint8_t* buffer, std::size_t& count, long got);

// Receives into `buffer` (capacity kRequestCapacity + 1, for the terminating
// NUL that is always written) until the head ends, the buffer is full or the
// source ends. `count` receives the number of bytes.
ReceiveEnd receiveRequest(ByteSource& source, uint8_t* buffer, std::size_t& count);

enum class Method { Get, Post, Other };

struct RequestLine {
    Method method = Method::Other;
    std::size_t targetBegin = 0; // offsets into the request text
    std::size_t targetEnd = 0;
};

// The method test (letters in either case, then a blank or tab) and the
// target: the run after the blanks up to the first blank, tab, CR, LF or NUL.
RequestLine parseRequestLine(std::string_view request);

// Whether two texts are equal with ASCII letters compared without regard to
// case (header names, and the header values that are tokens).
bool equalsNoCase(std::string_view a, std::string_view b);

// The value of header `name` (compared without regard to case), anchored to
// the start of a header line after the request line; blanks, tabs and further
// colons after the ":" are skipped; the value ends at a blank, tab, CR or LF.
// Empty when absent.
std::string_view findHeader(std::string_view request, std::string_view name);
// How many lines of header `name` the head has, found as findHeader finds
// the first.
int headerLineCount(std::string_view request, std::string_view name);

// Whether a complete request asks to carry frames: a WebSocket upgrade or the
// fixed-frame mode (the worker checks the upgrade itself).
bool asksForFrameMode(std::string_view request);

// "/instance<N>" prefix: `rest` is the target without it and its digits;
// `instance` is N - 1 for N > 0, else 0.
struct InstanceSplit {
    int64_t instance = 0;
    std::string_view rest;
};
InstanceSplit stripInstance(std::string_view target);

// A decimal integer as the routes read numbers: leading white space, an
// optional sign, digits up to the first other character; 0 without digits.
// Saturates at the int32 range.
int32_t readDecimal(std::string_view text);

} // namespace web
