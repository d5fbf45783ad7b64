#include "web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "logging/logger.h"
#include "platform/problem_report.h"
#include "platform/program_thread.h"
#include "platform/thread_policy.h"
#include "web/attack_log.h"
#include "web/fixed_pages.h"
#include "web/log_pages.h"
#include "web/request_intake.h"
#include "web/websocket.h"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kCrossOriginReply =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requests from pages of other sites are not accepted.";
constexpr std::string_view kForeignHostReply =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requests for a host name that is not this machine's are not accepted.";
constexpr std::string_view kTooManyConnectionsReply =
    "HTTP/1.0 503 SERVER BUSY\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Too many connections from your address. Please try again.";
constexpr std::string_view kSessionErrorBody =
    "Session is no longer active. If you are trying to remotely control Karvex Quillmux Decoder, use (fake) session "
    "ID -1, so /update-1/...";
constexpr uint8_t kCloseFrame[2] = {0x88, 0x00};
constexpr milliseconds kWhitelistPoll{250};
constexpr milliseconds kIdleSlice{250};

bool isDirectory(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Waits until the stop is raised or `pause` passed.
void pauseUnlessStopped(const StopSignal& stop, milliseconds pause)
{
    const auto until = Clock::now() + pause;
    while (!stop.raised()) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return;
        pollfd fd{stop.fd(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
}

// Ends the reply with a FIN. Request bytes nobody read (a body, frames sent
// behind an upgrade) are dropped first: closing with unread input would
// reset the connection and could destroy the reply on its way.
void closeAfterReply(int fd)
{
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

// The session id after the first "?" (0 without one).
int32_t sessionAfterQuestionMark(std::string_view target)
{
    const auto mark = target.find('?');
    return mark == std::string_view::npos ? 0 : readDecimal(target.substr(mark + 1));
}

} // namespace

HttpServer::HttpServer(ServerConfig config) : config_(std::move(config))
{
    config_.workerCount = std::max(config_.workerCount, 1);
    config_.workersKeptForHttp = std::clamp(config_.workersKeptForHttp, 0, config_.workerCount - 1);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start()
{
    if (started_.exchange(true))
        return;
    char hostName[256] = {};
    if (::gethostname(hostName, sizeof hostName - 1) == 0 && hostName[0] != '\0') {
        config_.hostNames.emplace_back(hostName);
        config_.hostNames.push_back(std::string(hostName) + ".local");
    }
    files_.modern = config_.modernFiles;
    files_.classic = config_.classicFiles;
    files_.webFolder = config_.webFolder;
    files_.workingFolder = config_.workingFolder;
    files_.webFolderPresent = isDirectory(config_.webFolder);
    refreshWhitelist();
    for (int i = 0; i < config_.workerCount; ++i)
        workers_.push_back(std::make_unique<WorkerSlot>());
    listener_ = platform::startProgramThread(
        "Web listener", [this] { platform::runGuarded("Web listener", [this] { listenerThread(); }); });
    autosave_ = platform::startProgramThread(
        "Autosave", [this] { platform::runGuarded("Autosave", [this] { autosaveThread(); }); });
    for (int i = 0; i < config_.workerCount; ++i)
        workerThreads_.push_back(platform::startProgramThread(
            "Web worker", [this, i] { platform::runGuarded("Web worker", [this, i] { workerThread(i); }); }));
}

void HttpServer::stop()
{
    if (!started_.load() || stopping_.exchange(true))
        return;
    stop_.raise();
    // Taking each lock once orders the flag before the waiter's next check of
    // its condition, so no wake-up is lost between check and wait.
    {
        std::lock_guard lock(autosaveMutex_);
    }
    autosaveWake_.notify_all();
    for (auto& slot : workers_) {
        {
            std::lock_guard lock(slot->mutex);
        }
        slot->wake.notify_all();
    }
    // Every wait of these threads also wakes on the stop, so the joins end
    // within one poll; no thread is ever forcibly ended.
    joinThread(listener_);
    joinThread(autosave_);
    for (auto& thread : workerThreads_)
        joinThread(thread);
}

void HttpServer::joinThread(std::thread& thread)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // A stop from one of the server's own threads (a route): that thread
        // ends by itself once it returns; joining it here would fail.
        thread.detach();
        return;
    }
    try {
        thread.join();
    } catch (const std::system_error& error) {
        logLine(QuillLogger::kError, fmt::format("Web server: a thread could not be joined: {}", error.what()));
    }
}

void HttpServer::logLine(int level, std::string_view text)
{
    if (config_.logger != nullptr)
        config_.logger->logText(level, text);
}

void HttpServer::runAtLowestPriority()
{
    // Lowering needs no privilege; should it fail, the thread simply runs at
    // normal priority.
    [[maybe_unused]] const auto result = platform::applyThreadPolicy(-2, 0);
}

void HttpServer::refreshWhitelist()
{
    std::vector<std::string> rejected;
    const std::string text = config_.whitelistText ? config_.whitelistText() : std::string();
    if (!whitelist_.refreshFrom(text, &rejected))
        return;
    for (const auto& item : rejected) {
        logLine(QuillLogger::kWarning,
                fmt::format("Web server white list: \"{}\" is not an address or subnet and admits nobody",
                            item.substr(0, 64)));
    }
}

// ---------------------------------------------------------------- listener

void HttpServer::listenerThread()
{
    runAtLowestPriority();
    if (config_.port == 0)
        return;
    while (!stopping_.load()) {
        try {
            listenLoop();
            return;
        } catch (const std::exception& error) {
            logLine(QuillLogger::kCritical, fmt::format("HTTP Server: {}; restarting the listener", error.what()));
        } catch (...) {
            logLine(QuillLogger::kCritical, "HTTP Server: unknown failure; restarting the listener");
        }
        pauseUnlessStopped(stop_, milliseconds(1000));
    }
}

void HttpServer::listenLoop()
{
    int lastError = 0;
    while (!stopping_.load()) {
        int listenFd = -1;
        if (openListener(listenFd)) {
            lastError = 0;
            serveListener(listenFd);
            boundPort_.store(0, std::memory_order_release);
            ::close(listenFd);
        } else if (errno != lastError) {
            lastError = errno;
            const std::string message =
                fmt::format("Web server: cannot listen on port {}: {}; trying again every {} s", config_.port,
                            std::strerror(lastError), config_.retryPause.count() / 1000);
            logLine(QuillLogger::kError, message);
            if (config_.reportProblem)
                config_.reportProblem(message);
        }
        if (!stopping_.load())
            pauseUnlessStopped(stop_, config_.retryPause);
    }
}

bool HttpServer::openListener(int& listenFd)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0)
        return false;
    const int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(config_.port);
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, config_.backlog) != 0) {
        const int error = errno;
        ::close(listenFd);
        errno = error;
        return false;
    }
    boundPort_.store(config_.port, std::memory_order_release);
    logLine(QuillLogger::kInfo, fmt::format("Web server listening on port {}", config_.port));
    return true;
}

void HttpServer::serveListener(int listenFd)
{
    struct Pending {
        int fd;
        uint32_t peer;
        Clock::time_point deadline;
        bool readable;
    };
    // In accept order, so the oldest connection is handed over first.
    std::vector<Pending> pending;
    pending.reserve(kMaxPending);
    std::vector<pollfd> fds;
    fds.reserve(kMaxPending + 3);
    std::vector<std::size_t> polled; // pending index of each polled connection
    polled.reserve(kMaxPending);
    auto lastWhitelistCheck = Clock::now();
    AttackLog attacks(config_.attackReportInterval);
    auto pendingFrom = [&](uint32_t peer) {
        return static_cast<int>(std::count_if(pending.begin(), pending.end(),
                                              [peer](const Pending& p) { return p.peer == peer; }));
    };

    while (!stopping_.load()) {
        // Connections with data go to the lowest idle worker, oldest first; an
        // address that already keeps its share of the workers busy waits.
        for (std::size_t i = 0; i < pending.size();) {
            if (pending[i].readable && !overWorkerShare(pending[i].peer) &&
                handOver(pending[i].fd, true, pending[i].peer)) {
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        fds.clear();
        polled.clear();
        fds.push_back({stop_.fd(), POLLIN, 0});
        fds.push_back({workerIdle_.fd(), POLLIN, 0});
        const bool accepting = pending.size() < static_cast<std::size_t>(kMaxPending);
        fds.push_back({accepting ? listenFd : -1, POLLIN, 0});
        auto wakeAt = Clock::now() + kWhitelistPoll;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            wakeAt = std::min(wakeAt, pending[i].deadline);
            if (pending[i].readable)
                continue; // waits for a worker; the idle signal wakes us
            fds.push_back({pending[i].fd, POLLIN, 0});
            polled.push_back(i);
        }
        const auto timeout = std::chrono::duration_cast<milliseconds>(wakeAt - Clock::now()).count() + 1;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout, 0)));
        if (ready < 0 && errno != EINTR) {
            logLine(QuillLogger::kError, fmt::format("Web server: waiting for connections failed: {}",
                                                     std::strerror(errno)));
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents != 0)
            workerIdle_.drain();
        const auto now = Clock::now();
        if (now - lastWhitelistCheck >= kWhitelistPoll) {
            refreshWhitelist(); // also lets WebSocket workers see a narrowed list
            lastWhitelistCheck = now;
        }
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (fds[3 + k].revents != 0)
                pending[polled[k]].readable = true;
        }
        if (accepting && fds[2].revents != 0) {
            // Accept what waits, so refused and surplus connections never sit
            // in the kernel's queue in front of admitted clients.
            for (int accepted = 0; accepted < 4 * kMaxPending; ++accepted) {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                refreshWhitelist();
                lastWhitelistCheck = now;
                const uint32_t address = ntohl(peer.sin_addr.s_addr);
                if (!whitelist_.admits(address)) {
                    // Answered at once, without reading anything: a refused
                    // client never holds a worker or a pending place.
                    answerAndClose(fd, refusalPageText(formatIpv4(address)));
                    attacks.note(address, AttackLog::Refused);
                } else if (pending.size() >= static_cast<std::size_t>(kMaxPending) ||
                           (address != ClientWhitelist::kLoopback && pendingFrom(address) >= config_.pendingPerAddress)) {
                    answerAndClose(fd, kTooManyConnectionsReply);
                    attacks.note(address, AttackLog::OverLimit);
                } else {
                    pending.push_back({fd, address, now + config_.pendingTimeout, false});
                }
            }
        }
        // A connection that sends nothing, or waits too long for a worker,
        // gives its place up.
        for (std::size_t i = 0; i < pending.size();) {
            if (now >= pending[i].deadline + (pending[i].readable ? config_.headerTimeout : milliseconds(0))) {
                ::close(pending[i].fd);
                attacks.note(pending[i].peer, AttackLog::Silent);
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (const std::string report = attacks.takeReport(now); !report.empty())
            logLine(QuillLogger::kWarning, report);
    }
    for (const auto& connection : pending)
        ::close(connection.fd);
}

bool HttpServer::overWorkerShare(uint32_t peer)
{
    // The machine itself (and a local reverse proxy, which speaks for many
    // clients) is not limited.
    return peer != ClientWhitelist::kLoopback && busyWorkersFor(peer) >= config_.workersPerAddress;
}

int HttpServer::busyWorkersFor(uint32_t peer)
{
    int busy = 0;
    for (auto& slot : workers_) {
        std::lock_guard lock(slot->mutex);
        if (slot->busy && slot->peer == peer)
            ++busy;
    }
    return busy;
}

void HttpServer::answerAndClose(int fd, std::string_view reply)
{
    // One non-blocking send: the short reply fits the socket's buffer, and a
    // peer that does not read loses it rather than holding the listener.
    [[maybe_unused]] const auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

bool HttpServer::handOver(int fd, bool admitted, uint32_t peer)
{
    for (auto& slot : workers_) {
        std::unique_lock lock(slot->mutex);
        if (slot->busy)
            continue;
        slot->busy = true;
        slot->fd = fd;
        slot->admitted = admitted;
        slot->peer = peer;
        lock.unlock();
        slot->wake.notify_one();
        return true;
    }
    return false;
}

// ----------------------------------------------------------------- workers

void HttpServer::workerThread(int index)
{
    runAtLowestPriority();
    WorkerSlot& slot = *workers_[static_cast<std::size_t>(index)];
    for (;;) {
        {
            std::unique_lock lock(slot.mutex);
            slot.wake.wait(lock, [&] { return slot.fd >= 0 || stopping_.load(); });
            if (slot.fd < 0)
                return; // stopping with nothing to close
        }
        if (!stopping_.load()) {
            try {
                serveConnection(index, slot);
            } catch (const std::exception& error) {
                logLine(QuillLogger::kCritical, fmt::format("HTTP Worker: {}", error.what()));
            } catch (...) {
                logLine(QuillLogger::kCritical, "HTTP Worker: unknown failure");
            }
        }
        // Only the worker closes its connection, so the number is never
        // closed twice or reused under another thread.
        int fd;
        {
            std::lock_guard lock(slot.mutex);
            fd = slot.fd;
            slot.fd = -1;
        }
        closeAfterReply(fd);
        {
            std::lock_guard lock(slot.mutex);
            slot.busy = false;
        }
        workerIdle_.raise();
        if (stopping_.load())
            return;
    }
}

void HttpServer::serveConnection(int index, WorkerSlot& slot)
{
    int fd;
    bool admitted;
    uint32_t peer;
    {
        std::lock_guard lock(slot.mutex);
        fd = slot.fd;
        admitted = slot.admitted;
        peer = slot.peer;
    }
    Connection connection(fd, stop_, config_.sendTimeout);
    connection.setReadDeadline(Clock::now() + config_.headerTimeout);
    ReplyWriter& reply = slot.reply;
    reply.begin(&connection, false);
    uint8_t* buffer = slot.request.get();
    std::size_t count = 0;
    receiveRequest(connection, buffer, count);
    if (!admitted) {
        sendRefusalPage(reply, formatIpv4(peer));
        return;
    }
    if (count < 3)
        return;
    const std::string_view request(reinterpret_cast<const char*>(buffer), count);
    const RequestLine line = parseRequestLine(request);
    if (line.method == Method::Other)
        return;
    if (!hostAllowed(findHeader(request, "Host"), config_.hostNames)) {
        reply.sendText(kForeignHostReply);
        return;
    }
    if (!originAllowed(findHeader(request, "Origin"), findHeader(request, "Host"))) {
        reply.sendText(kCrossOriginReply);
        return;
    }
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
    // A connection in frame mode keeps its worker; some stay for plain requests.
    if (webSockets_.fetch_add(1) >= config_.workerCount - config_.workersKeptForHttp) {
        webSockets_.fetch_sub(1);
        reply.sendErrorPage(503, "SERVER BUSY", "Too many WebSocket connections");
        return;
    }
    if (accept) {
        reply.sendText("HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ");
        reply.sendText(*accept);
        reply.sendText("\r\n\r\n");
    }
    try {
        serveWebSocket(index, slot, connection, accept.has_value(), fixedFrames, peer);
    } catch (...) {
        webSockets_.fetch_sub(1);
        throw;
    }
    webSockets_.fetch_sub(1);
}

void HttpServer::serveWebSocket(int index, WorkerSlot& slot, Connection& connection, bool handshakeDone,
                                bool fixedFrames, uint32_t peer)
{
    ReplyWriter& reply = slot.reply;
    reply.setWebSocket(handshakeDone);
    uint8_t* buffer = slot.request.get();
    uint64_t generation = whitelist_.generation();
    auto stillAdmitted = [&] {
        const uint64_t now = whitelist_.generation();
        if (now == generation)
            return true;
        generation = now;
        return whitelist_.admits(peer);
    };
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
    work();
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
    auto sessionStep = [&](const RouteHandler& handler, std::size_t wordLength) {
        if (!handler) {
            sendNotFoundPage(reply);
            return;
        }
        const int32_t sessionId = readDecimal(path.substr(wordLength));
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
                reply.sendErrorPage(409, "SESSION ERROR", kSessionErrorBody);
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
        routeLocked(reply, [&] {
            reply.sendHttpOkHeader("text/html; charset=UTF-8", false);
            writeFramesetPieces(reply, sessions_.allocate());
        });
    } else if (path.starts_with("/objects.js")) {
        hooked(config_.routes.objectsJs, path.size() > 11 && path[11] == '?' ? readDecimal(path.substr(12)) : 0);
    } else if (path.starts_with("/update")) {
        sessionStep(config_.routes.update, 7);
    } else if (path.starts_with("/json")) {
        sessionStep(config_.routes.json, 5);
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

// ---------------------------------------------------------------- autosave

void HttpServer::markSettingsChanged()
{
    {
        std::lock_guard lock(autosaveMutex_);
        const auto now = Clock::now();
        if (!settingsDirty_)
            firstUnsaved_ = now;
        settingsDirty_ = true;
        lastChange_ = now;
    }
    autosaveWake_.notify_all();
}

bool HttpServer::settingsDirty() const
{
    std::lock_guard lock(autosaveMutex_);
    return settingsDirty_;
}

void HttpServer::autosaveThread()
{
    runAtLowestPriority();
    std::unique_lock lock(autosaveMutex_);
    while (!stopping_.load()) {
        if (!settingsDirty_) {
            autosaveWake_.wait(lock, [&] { return stopping_.load() || settingsDirty_; });
            continue;
        }
        // Saved after the quiet time, but never later than the longest delay
        // after the first unsaved change, however often changes come.
        const auto due = std::min(lastChange_ + config_.autosaveQuietTime, firstUnsaved_ + config_.autosaveLongestDelay);
        if (Clock::now() < due) {
            autosaveWake_.wait_until(lock, due);
            continue;
        }
        lock.unlock();
        const bool loaded = !config_.settingsLoaded || config_.settingsLoaded();
        bool saved = false;
        if (loaded) {
            {
                std::lock_guard clear(autosaveMutex_);
                settingsDirty_ = false;
            }
            try {
                saved = !config_.saveSettings || config_.saveSettings();
            } catch (const std::exception& error) {
                logLine(QuillLogger::kCritical, fmt::format("HTTP AutoSave: {}", error.what()));
            } catch (...) {
                logLine(QuillLogger::kCritical, "HTTP AutoSave: unknown failure");
            }
        }
        lock.lock();
        if (loaded && !saved) {
            if (!settingsDirty_) {
                settingsDirty_ = true;
                firstUnsaved_ = Clock::now();
            }
            lastChange_ = Clock::now();
            logLine(QuillLogger::kWarning,
                    fmt::format("Autosave: the settings could not be saved; trying again in {} s",
                                config_.autosaveQuietTime.count() / 1000));
        } else if (!loaded) {
            // Settings not read yet: look again after the quiet time.
            lastChange_ = Clock::now();
            firstUnsaved_ = lastChange_;
        }
    }
}

} // namespace web
