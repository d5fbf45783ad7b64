/*
 * Checks the WebSocket framing in both directions, on bytes held in memory. The reading tests
 * build client frames, pass them through readFrame and look at the resulting kind and payload. The
 * writing tests queue text or send pages through the writer of a CapturedReply, then compare the
 * bytes it took with ones worked out by hand. Built with true, the capture yields WebSocket
 * frames; with false, plain HTTP.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/web/http_client.h"
#include "web/request_intake.h"
#include "web/websocket.h"

using namespace web;

namespace {

// Gives three characters per byte ("81 "), so callers get a byte count by dividing the expected
// text by 3. Output shorter than count gives a shorter text and a failed comparison, not a read
// past the end.
std::string hex(const std::string& bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < std::min(count, bytes.size()); ++i)
        out += fmt::format("{:02X} ", static_cast<uint8_t>(bytes[i]));
    return out;
}

struct ReadOutcome {
    FrameResult frame;
    std::string payload;
};

// The payload is copied out because the frame result holds just an offset and a length into a
// buffer that ends with this call.
ReadOutcome read(const std::string& bytes, bool fixedFrames = false, std::size_t piece = 0)
{
    std::vector<uint8_t> buffer(kRequestCapacity + 1);
    MemorySource source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), piece);
    ReadOutcome outcome;
    outcome.frame = readFrame(source, buffer.data(), kRequestCapacity, fixedFrames);
    // After a failed or refused read the offset and length are not used, and the payload stays
    // empty.
    if (outcome.frame.kind != FrameKind::ReadFailed && outcome.frame.kind != FrameKind::Refused)
        outcome.payload.assign(reinterpret_cast<const char*>(buffer.data() + outcome.frame.payloadOffset),
                               outcome.frame.payloadLength);
    return outcome;
}

TEST(WebSocket, AcceptValueOfTheRfcSample)
{
    // The value is a 20-byte SHA-1 digest in base64, hence 28 characters whatever the key length.
    EXPECT_EQ(webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A long key is cut with the GUID to 127 characters and still works.
    EXPECT_EQ(webSocketAcceptValue(std::string(100, 'k'))->size(), 28u);
}

TEST(WebSocket, FramesOfEveryLengthFormAreReadWhole)
{
    // The request buffer takes frames of up to 32,768 bytes, header included.
    for (std::size_t length : {0u, 10u, 125u, 126u, 32768u - 8u}) {
        const std::string payload(length, 'a');
        // Header and mask take 6 bytes up to a payload of 125, and 8 from 126 on, so the largest
        // case fills exactly 32,768.
        const auto outcome = read(webtest::clientFrame(0x81, payload), false, 7);
        EXPECT_EQ(outcome.frame.kind, FrameKind::Data) << length;
        EXPECT_TRUE(outcome.payload == payload) << length;
    }
    // One byte more: 8 + 32,761 = 32,769 no longer fits.
    EXPECT_EQ(read(webtest::clientFrame(0x81, std::string(32768 - 7, 'a'))).frame.kind, FrameKind::Refused);
    // The 64-bit form for a payload that fits is read too.
    std::string frame = "\x82\xFF";
    // The explicit count of 8 keeps the zero bytes of the length in the string. The all-zero mask
    // leaves "hello" readable as it stands.
    frame += std::string("\0\0\0\0\0\0\0\x05", 8) + std::string(4, '\0') + "hello";
    EXPECT_EQ(read(frame).payload, "hello");
}

TEST(WebSocket, ControlFramesAndTheirReplies)
{
    auto reply = [](const std::string& frame) {
        std::vector<uint8_t> buffer(kRequestCapacity + 1);
        MemorySource source(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        const FrameResult result = readFrame(source, buffer.data(), kRequestCapacity, false);
        // Room for the largest control frame: 2 header bytes and 125 of payload.
        uint8_t out[127];
        return std::string(reinterpret_cast<const char*>(out), controlReply(result, buffer.data(), out));
    };
    // A ping comes back as an unmasked pong with the same payload. The literal is split because
    // "\x03abc" would be read as one long hex escape.
    EXPECT_EQ(reply(webtest::clientFrame(0x89, "abc")), std::string("\x8A\x03" "abc"));
    // A close frame is answered with its own status, 0x03E8 = 1000.
    EXPECT_EQ(reply(webtest::clientFrame(0x88, std::string("\x03\xE8", 2))), std::string("\x88\x02\x03\xE8", 4));
    EXPECT_EQ(read(webtest::clientFrame(0x8A, "x")).frame.kind, FrameKind::Pong);
}

TEST(WebSocket, RefusesWhatTheProtocolForbids)
{
    struct Case {
        const char* name;
        std::string frame;
    };
    // Adding a header size to this length would wrap round to a small number, so it also catches a
    // limit check done on an overflowing sum.
    std::string huge = "\x81\xFF" + std::string(8, '\xFF') + std::string(4, '\0'); // 2^64-1
    // 0x8000 = 32,768 equals the capacity by itself; the 14 bytes of header and mask push it over.
    std::string overBuffer = "\x81\xFF" + std::string("\0\0\0\0\0\0\x80\x00", 8) + std::string(4, '\0');
    const Case cases[] = {
        {"64-bit length of 2^64-1", huge},
        {"payload over the buffer", overBuffer},
        {"unmasked frame", std::string("\x81\x02hi", 4)},
        {"continuation", webtest::clientFrame(0x80, "x")},
        {"opcode 3", webtest::clientFrame(0x83, "x")},
        {"opcode 11", webtest::clientFrame(0x8B, "x")},
        {"fragmented text", webtest::clientFrame(0x01, "part")},
        {"ping over 125 bytes", webtest::clientFrame(0x89, std::string(126, 'p'))},
        {"ping without FIN", webtest::clientFrame(0x09, "p")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.frame).frame.kind, FrameKind::Refused) << c.name;
    // The whole frame has 2 + 4 + 5 = 11 bytes. Cut after 8 it is well formed but ends early,
    // which counts as a failed read, not a refusal.
    EXPECT_EQ(read(webtest::clientFrame(0x81, "hello").substr(0, 8)).frame.kind, FrameKind::ReadFailed);
}

TEST(WebSocket, FixedFramesAreFourteenBytes)
{
    // First byte 0x00 is a continuation without FIN, accepted here because fixedFrames is on.
    // Size: 2 header bytes, 4 of mask, 8 of payload.
    const std::string frame = webtest::clientFrame(0x00, "/json-1/");
    ASSERT_EQ(frame.size(), 14u);
    // A second frame follows directly, so the payload check also shows that reading stops at the
    // first one's end.
    const auto outcome = read(frame + frame, true);
    EXPECT_EQ(outcome.frame.kind, FrameKind::Data);
    EXPECT_EQ(outcome.payload, "/json-1/");
    EXPECT_EQ(outcome.frame.payloadOffset, 6u);
}

TEST(ReplyWriter, TextQueueFrames)
{
    struct Case {
        std::size_t length;
        std::string head;
    };
    // One case for each length form, plus the lower edge of the 16-bit one: 200 = 0xC8, 70,000 =
    // 0x11170. Server frames carry no mask.
    const Case cases[] = {
        {10, "81 0A "},
        {126, "81 7E 00 7E "},
        {200, "81 7E 00 C8 "},
        {70000, "81 7F 00 00 00 00 00 01 11 70 "},
    };
    for (const auto& c : cases) {
        webtest::CapturedReply captured(true);
        captured.writer().queueText(std::string(c.length, 'j'));
        captured.writer().sendQueued();
        const std::string out = captured.take();
        EXPECT_EQ(hex(out, c.head.size() / 3), c.head) << c.length;
        EXPECT_EQ(out.size(), c.head.size() / 3 + c.length) << c.length;
    }
}

TEST(ReplyWriter, LongQueueSplitsIntoContinuedFrames)
{
    webtest::CapturedReply captured(true);
    const std::string piece(100000, 'q');
    for (int i = 0; i < 6; ++i)
        captured.writer().queueText(piece);
    captured.writer().sendQueued();
    const std::string out = captured.take();
    // 0x01 is text without FIN, so the message stays open for the continuation.
    EXPECT_EQ(hex(out, 2), "01 7F ");
    const std::size_t first = 10 + 500000; // five pieces fit before the flush point
    // Stops the test here if the second frame is absent, since substr would throw on an offset
    // past the end.
    ASSERT_GT(out.size(), first + 4);
    // The final continuation of 100,000 bytes.
    EXPECT_EQ(hex(out.substr(first), 10), "80 7F 00 00 00 00 00 01 86 A0 ");
    EXPECT_EQ(out.size(), first + 10 + 100000);
}

TEST(ReplyWriter, ErrorPages)
{
    const std::string session = "Session is no longer active. If you are trying to remotely control Karvex Quillmux "
                                "Decoder, use (fake) session ID -1, so /update-1/...";
    ASSERT_EQ(session.size(), 134u);
    {
        webtest::CapturedReply captured(true);
        captured.writer().sendErrorPage(409, "SESSION ERROR", session);
        const std::string out = captured.take();
        // The payload is the status word and the text: 2 + 134 = 136 = 0x88, and 409 = 0x0199. The
        // title is not sent in this form.
        EXPECT_EQ(hex(out, 6), "82 7E 00 88 01 99 ");
        EXPECT_EQ(out.substr(6), session);
    }
    {
        webtest::CapturedReply captured(false);
        captured.writer().sendErrorPage(404, "NOT FOUND", "Page not found");
        EXPECT_EQ(captured.take(), "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found");
    }
    {
        // Inside an open message: a continuation without the status word.
        webtest::CapturedReply captured(true);
        captured.writer().setMessageInProgress(true);
        captured.writer().sendErrorPage(404, "NOT FOUND", "odd");
        // The payload length of 4 covers "odd" and a closing zero byte, so the string needs its
        // explicit size of 6.
        EXPECT_EQ(captured.take(), std::string("\x80\x04odd\0", 6));
    }
    {
        webtest::CapturedReply captured(false);
        // The flag picks the caching lines: false forbids storing the reply, true allows it for an
        // hour.
        captured.writer().sendHttpOkHeader("text/html; charset=UTF-8", false);
        captured.writer().sendHttpOkHeader("image/png", true);
        EXPECT_EQ(captured.take(), "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, "
                                   "no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n"
                                   "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nCache-Control: max-age=3600\r\n\r\n");
    }
}

} // namespace
