// Serving one complete request on a worker: the checks of its head, the
// upgrade to a WebSocket, and the route table.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "web/access/head_rules.h"
#include "web/fixed_pages.h"
#include "web/http_server.h"
#include "web/log_pages.h"
#include "web/request_intake.h"
#include "web/websocket.h"

namespace web {
namespace {

// The session error names the remote-control form of the route that was
// asked for: a script that asked "/json" needs "/json-1/...", not
// "/update-1/...".
std::string sessionErrorBody(std::string_view routeWord)
{
    return fmt::format("Session is no longer active. If you are trying to remotely control Karvex Quillmux Decoder, "
                       "use (fake) session ID -1, so {}-1/...",
                       routeWord);
}

// The session id after the first "?" (0 without one).
int32_t sessionAfterQuestionMark(std::string_view target)
{
    const auto mark = target.find('?');
    return mark == std::string_view::npos ? 0 : readDecimal(target.substr(mark + 1));
}

} // namespace

void HttpServer::serveConnection(int index, WorkerSlot& slot)
{
    int fd;
    uint32_t peer;
    std::size_t count;
    {
        std::lock_guard lock(slot.mutex);
        fd = slot.fd;
        peer = slot.peer;
        count = slot.count;
    }
    // The head was read and the client admitted by the listener.
    Connection connection(fd, stop_, config_.sendTimeout, config_.minimumSendRate);
    connection.setSendGate(admission_.sendGateFor(peer));
    // The kernel takes a send only while little of what it holds is unsent
    // (it would otherwise queue megabytes), so the judgement before each
    // piece holds for all but one piece and what is already on its way.
    const int unsentLimit = static_cast<int>(Connection::kSendPiece);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
    ReplyWriter& reply = slot.reply;
    reply.begin(&connection, false);
    const std::string_view request(reinterpret_cast<const char*>(slot.request.get()), count);
    if (const access::HeadVerdict verdict = access::judgeHead(request, config_.hostNames);
        verdict != access::HeadVerdict::Serve) {
        if (verdict != access::HeadVerdict::NotServed)
            reply.sendText(access::headRefusalReply(verdict, config_.hostNames));
        return;
    }
    const RequestLine line = parseRequestLine(request);
    const std::string_view target = request.substr(line.targetBegin, line.targetEnd - line.targetBegin);
    const bool fixedFrames = target.starts_with("FAKEWEBSOCKET");
    const std::string_view key = findHeader(request, "Sec-WebSocket-Key");
    std::optional<std::string> accept;
    if (!key.empty())
        accept = webSocketAcceptValue(key);
    if (!accept && !fixedFrames) {
        routeTarget(index, slot, target, false, false, request);
        return;
    }
    // A connection in frame mode keeps its worker: within its address's
    // share, and some workers stay for plain requests.
    if (!startWebSocket(index)) {
        reply.sendErrorPage(503, "SERVER BUSY", "Too many WebSocket connections");
        return;
    }
    if (accept) {
        reply.sendText("HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ");
        reply.sendText(*accept);
        reply.sendText("\r\n\r\n");
    }
    serveWebSocket(index, slot, connection, accept.has_value(), fixedFrames, peer);
}

// ----------------------------------------------------------------- routing

int32_t HttpServer::viewOfSession(int32_t sessionId)
{
    if (sessionId == WebSessions::kRemoteControlId)
        return WebSessions::kRemoteControlGuiIndex;
    std::unique_lock lock(requestMutex_, std::defer_lock);
    if (!lock.try_lock_for(config_.mutexWait))
        return -1;
    return sessions_.find(sessionId);
}

void HttpServer::routeLocked(ReplyWriter& reply, const std::function<void()>& work)
{
    std::unique_lock lock(requestMutex_, std::defer_lock);
    if (!lock.try_lock_for(config_.mutexWait)) {
        // Never work on shared state without the lock.
        reply.sendErrorPage(503, "SERVER BUSY", "The server is busy. Please try again.");
        return;
    }
    reply.beginDeferred();
    {
        LockReleasedWhileSending released(reply, lock); // a long reply goes out in pieces
        work();
    }
    // The route may have changed the white list: it holds from here on, for
    // every reply under way too (their sends ask the list read here when the
    // setting's lock is busy).
    admission_.refresh();
    lock.unlock();
    reply.endDeferred();
}

void HttpServer::routeTarget(int index, WorkerSlot& slot, std::string_view target, bool handshakeDone,
                             bool fixedFrames, std::string_view requestHead)
{
    ReplyWriter& reply = slot.reply;
    const InstanceSplit split = stripInstance(target);
    if (split.instance != 0) {
        sendNotFoundPage(reply); // this program runs one instance
        return;
    }
    const std::string_view path = split.rest;
    auto call = [&](const RouteHandler& handler, int32_t sessionId, int32_t guiIndex) {
        RouteCall routeCall{*this, index, path, sessionId, guiIndex, handshakeDone, fixedFrames, requestHead, reply,
                            slot.peer};
        handler(routeCall);
    };
    auto hooked = [&](const RouteHandler& handler, int32_t sessionId) {
        if (!handler) {
            sendNotFoundPage(reply);
            return;
        }
        routeLocked(reply, [&] { call(handler, sessionId, -1); });
    };
    auto sessionStep = [&](const RouteHandler& handler, std::string_view routeWord) {
        if (!handler) {
            sendNotFoundPage(reply);
            return;
        }
        const int32_t sessionId = readDecimal(path.substr(routeWord.size()));
        if (config_.routes.beforeExchange && !fixedFrames) {
            // The wait is the view's own: keyed by the session's GUI index,
            // which no other live session shares.
            if (const int32_t view = viewOfSession(sessionId); view >= 0)
                config_.routes.beforeExchange(view);
        }
        routeLocked(reply, [&] {
            const int32_t guiIndex = sessionId == WebSessions::kRemoteControlId ? WebSessions::kRemoteControlGuiIndex
                                                                                : sessions_.lookup(sessionId);
            if (guiIndex < 0) {
                if (config_.routes.sessionRefused)
                    config_.routes.sessionRefused();
                reply.sendErrorPage(409, "SESSION ERROR", sessionErrorBody(routeWord));
            } else
                call(handler, sessionId, guiIndex);
        });
    };

    if (path == "/websocket") {
        reply.sendText("HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n");
    } else if (path == "/log") {
        reply.sendText("HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    } else if (path == "/log/") {
        reply.sendHttpOkHeader("text/html; charset=UTF-8", false);
        writeLogFileList(reply, config_.logFolder);
    } else if (path.starts_with("/log/")) {
        writeLogFilePage(reply, config_.logFolder, path.substr(5));
    } else if (path == "/st") {
        routeLocked(reply, [&] { writeFramesetPage(reply, sessions_, slot.peer); });
    } else if (path.starts_with("/objects.js")) {
        hooked(config_.routes.objectsJs, path.size() > 11 && path[11] == '?' ? readDecimal(path.substr(12)) : 0);
    } else if (path.starts_with("/update")) {
        sessionStep(config_.routes.update, "/update");
    } else if (path.starts_with("/json")) {
        sessionStep(config_.routes.json, "/json");
    } else if (path.starts_with("/left/")) {
        hooked(config_.routes.left, sessionAfterQuestionMark(path));
    } else if (path.starts_with("/empty/")) {
        writeEmptyPage(reply);
    } else if (path.starts_with("/right/")) {
        hooked(config_.routes.right, sessionAfterQuestionMark(path));
    } else if (path.starts_with("/image/") || path.starts_with("/files/")) {
        serveClassicRoute(reply, files_, path);
    } else if (path.starts_with("/karveximages/") || path.starts_with("/favicon.ico") || !path.starts_with("/")) {
        sendNotFoundPage(reply); // the developer image folder is not served
    } else if (path.starts_with("/html/")) {
        serveWorkingFolderRoute(reply, files_, path);
    } else {
        serveModernRoute(reply, files_, path);
    }
}

} // namespace web
