// A connection in frame mode (a WebSocket, or the fixed 14-byte frames): it
// keeps its worker, and each data frame is one request for the route table.
#include <algorithm>
#include <cstring>

#include "web/http_server.h"
#include "web/request_intake.h"
#include "web/websocket.h"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kCloseFrame[2] = {0x88, 0x00};
// Idle waits are cut into slices of this length, so a narrowed white list or
// a stop is seen soon.
constexpr std::chrono::milliseconds kIdleSlice{250};

} // namespace

void HttpServer::serveWebSocket(int index, WorkerSlot& slot, Connection& connection, bool handshakeDone,
                                bool fixedFrames, uint32_t peer)
{
    ReplyWriter& reply = slot.reply;
    reply.setWebSocket(handshakeDone);
    uint8_t* buffer = slot.request.get();
    // The setting is read at each slice, so a narrowed list closes the
    // connection within one slice.
    auto stillAdmitted = [&] { return admission_.admitsNow(peer); };
    for (;;) {
        // Idle wait in slices: the white list may narrow meanwhile.
        const auto idleUntil = Clock::now() + config_.webSocketIdleTimeout;
        bool readable = false;
        while (!stopping_.load() && stillAdmitted()) {
            const auto now = Clock::now();
            if (now >= idleUntil)
                break;
            if (connection.waitReadable(std::min(now + kIdleSlice, idleUntil))) {
                readable = true;
                break;
            }
        }
        if (!readable || !stillAdmitted()) {
            connection.sendLast(kCloseFrame, sizeof kCloseFrame);
            return;
        }
        connection.setReadDeadline(Clock::now() + config_.headerTimeout);
        const FrameResult frame = readFrame(connection, buffer, kRequestCapacity, fixedFrames);
        uint8_t control[2 + 125];
        switch (frame.kind) {
        case FrameKind::ReadFailed:
        case FrameKind::Refused:
            connection.sendLast(kCloseFrame, sizeof kCloseFrame);
            return;
        case FrameKind::Close:
            connection.sendLast(control, controlReply(frame, buffer, control));
            return;
        case FrameKind::Ping:
            connection.sendAll(control, controlReply(frame, buffer, control));
            break;
        case FrameKind::Pong:
            break;
        case FrameKind::Data: {
            // Each frame is a request: it is served only while the client
            // is still admitted by the setting as it stands now.
            if (!admission_.admitsNow(peer)) {
                connection.sendLast(kCloseFrame, sizeof kCloseFrame);
                return;
            }
            const char* payload = reinterpret_cast<const char*>(buffer + frame.payloadOffset);
            routeTarget(index, slot, std::string_view(payload, ::strnlen(payload, frame.payloadLength)),
                        handshakeDone, fixedFrames);
            break;
        }
        }
        if (stopping_.load()) {
            connection.sendLast(kCloseFrame, sizeof kCloseFrame);
            return;
        }
    }
}

} // namespace web
