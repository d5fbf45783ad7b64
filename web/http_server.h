#pragma once
// The web server: one listener thread that admits connections and reads
// their request heads, ten request workers and the settings autosave thread,
// with the client white list, the web sessions and the routes of the fixed
// pages, files and log pages.
//
// Start and stop (for the application shell):
//     web::ServerConfig config;   // port, white-list provider, log folder, save hook...
//     auto server = std::make_unique<web::HttpServer>(std::move(config));
//     server->start();            // returns at once; the listener retries a busy port
//     ...
//     server->stop();             // every thread ends within about 1 s
//     if (server->settingsDirty()) saveSettingsNow();
// A stopped server is not started again: build a new one (for example with a
// changed port).
//
// Files: http_server.cpp (threads, workers), connection_intake.cpp (admission
// and head reading), request_serving.cpp (one request and its route),
// websocket_session.cpp (a connection in frame mode), settings_autosave.cpp.
//
// Hardening (deliberate differences from a naive server): request heads are
// read by the listener for all connections at once, so a slow or silent
// client never holds a worker; heads and idle WebSockets have time-outs, and
// a reply its reader takes too slowly is cut; per-address limits hold for
// every address, and each address's share of the workers leaves room for
// others (see access::WorkerShares); every send uses
// MSG_NOSIGNAL; a worker never sends while it holds the request mutex; a
// mutex wait that times out answers 503; no "Access-Control-Allow-Origin" is
// sent; who is admitted and which heads are served are the access rules'
// (web/access/access_rules.h); two workers stay free of WebSockets for plain
// requests.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "params/model_mutex.h"
#include "web/access/admission.h"
#include "web/access/worker_shares.h"
#include "web/connection_intake.h"
#include "web/file_routes.h"
#include "web/reply_writer.h"
#include "web/settings_autosave.h"
#include "web/socket_io.h"
#include "web/web_sessions.h"

namespace QuillLogger {
class Logger;
}

namespace web {

class HttpServer;

// What a route of another part of the web interface is handed. The route
// runs on a worker while that worker holds the request mutex; what it sends
// through `reply` goes out after the mutex is released.
struct RouteCall {
    HttpServer& server;
    int worker;
    std::string_view target; // "/instance" prefix removed; query included
    int32_t sessionId; // the number after the route word (update, json, objects.js, left, right)
    int32_t guiIndex; // update and json: the session's GUI index (29 for id -1); else -1
    bool handshakeDone; // replies are WebSocket frames
    bool fixedFrames; // fixed 14-byte frame mode
    // The whole request (for header checks, see findHeader); empty for a
    // WebSocket frame, whose connection was checked at its upgrade.
    std::string_view requestHead;
    ReplyWriter& reply;
    uint32_t peer = 0; // the client's IPv4 address, host order
};
using RouteHandler = std::function<void(RouteCall&)>;

// Routes served by other parts of the web interface; a route without a
// handler answers 404.
struct RouteHandlers {
    RouteHandler objectsJs; // "/objects.js"
    RouteHandler update; // "/update<id>/...", after the session step
    RouteHandler json; // "/json<id>/...", after the session step
    RouteHandler left; // "/left/"
    RouteHandler right; // "/right/"
    // Runs before an "/update" or "/json" request of a live session takes
    // the request mutex (the wait for new samples), so a waiting poll never
    // holds up others. Given the session's GUI index.
    std::function<void(int32_t guiIndex)> beforeExchange;
    // Runs under the request mutex when an "/update" or "/json" request
    // names no live session, before its 409 reply.
    std::function<void()> sessionRefused;
};

struct ServerConfig {
    uint16_t port = 8080; // 0: no listener runs
    // The live white-list setting text, asked at every accepted connection,
    // every complete request, every piece of a reply and every WebSocket
    // frame and idle slice (from the listener and
    // the workers, so it must be safe to call from any thread). Must return a
    // consistent copy (the shell takes it under the lock that guards the
    // setting).
    std::function<std::string()> whitelistText = [] { return std::string("127.0.0.1"); };
    std::string logFolder;
    std::string webFolder = ".web"; // replaces modern files when it is a folder at start
    std::string workingFolder = "."; // the folder of "/html/"
    const EmbeddedFileTable* modernFiles = &modernFileTable;
    const EmbeddedFileTable* classicFiles = &classicFileTable;
    RouteHandlers routes;

    // Autosave: `saveSettings` returns false when the save failed (it is
    // then tried again); nothing is saved before `settingsLoaded` says so.
    std::function<bool()> saveSettings;
    std::function<bool()> settingsLoaded = [] { return true; };
    std::chrono::milliseconds autosaveQuietTime{30000};
    std::chrono::milliseconds autosaveLongestDelay{300000};

    int workerCount = 10;
    int workersKeptForHttp = 2; // never taken by WebSockets
    int backlog = SOMAXCONN;
    // One address (127.0.0.1 as well: it is every local user) may keep at
    // most this many connections waiting for their request, and holds the
    // workers only to its share (access::WorkerShares), so no host, or a flood of
    // slow connections from it, shuts the others out. See ConnectionIntake.
    int pendingPerAddress = 16;
    // Refused and dropped connections are summed up in one log line per
    // interval, naming the addresses.
    std::chrono::milliseconds attackReportInterval{60000};
    std::chrono::milliseconds pendingTimeout{5000}; // accepted, no data yet
    // The whole request head, counted from the accept; also one frame's rest.
    std::chrono::milliseconds headerTimeout{5000};
    std::chrono::milliseconds workerWaitTimeout{10000}; // a complete request waits for a worker
    // A reader is judged over each stretch of this much time spent waiting
    // on it: it must take at least `minimumSendRate` bytes a second (a
    // quarter of a 64 kbit/s line), or its reply is cut and the worker freed.
    std::chrono::milliseconds sendTimeout{10000};
    std::size_t minimumSendRate = 2048;
    std::chrono::milliseconds webSocketIdleTimeout{120000};
    std::chrono::milliseconds mutexWait{2000};
    std::chrono::milliseconds retryPause{60000}; // after the port could not be opened

    // Names this machine answers to besides IP addresses and "localhost"
    // (a Host header naming anything else is refused); the host name and
    // "<host name>.local" are added at start.
    std::vector<std::string> hostNames;

    QuillLogger::Logger* logger = nullptr;
    // Shown to the operator (status messages): the port could not be opened.
    std::function<void(const std::string&)> reportProblem;
};

class HttpServer {
public:
    explicit HttpServer(ServerConfig config);
    ~HttpServer(); // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void start();
    // Call from a thread of the owner, never from a route: the server's own
    // threads are joined here.
    void stop();

    // The port the listener is bound to, or 0 while it is not listening.
    uint16_t boundPort() const { return boundPort_.load(std::memory_order_acquire); }

    // A web request changed a setting: the autosave saves after the quiet
    // time, and at the latest after the longest delay.
    void markSettingsChanged() { autosave_.markChanged(); }
    bool settingsDirty() const { return autosave_.dirty(); }

    // For routes (under the request mutex only).
    WebSessions& sessions() { return sessions_; }
    const ServerConfig& config() const { return config_; }
    bool webFolderPresent() const { return files_.webFolderPresent; }

private:
    struct WorkerSlot {
        std::mutex mutex;
        std::condition_variable wake;
        bool busy = false;
        bool webSocket = false; // handed over as, or became, a connection in frame mode
        int fd = -1;
        uint32_t peer = 0;
        std::size_t count = 0; // bytes of the request head in `request`
        ReplyWriter reply;
        std::unique_ptr<uint8_t[]> request{new uint8_t[kRequestBufferSize]};
    };

    void listenerThread();
    void listenLoop();
    bool openListener(int& listenFd);
    HandOver handOver(CompleteHead& head);
    // Whether `peer` may start `use` beside what every address holds, the
    // worker `asking` left out (-1: none). Under sharesMutex_.
    bool shareAllows(uint32_t peer, access::WorkerUse use, int asking);
    // Worker `index` keeps its connection in frame mode: true when it was
    // handed over as a WebSocket, or its address's share allows one now.
    bool startWebSocket(int index);
    void workerThread(int index);
    // request_serving.cpp
    void serveConnection(int index, WorkerSlot& slot);
    void routeTarget(int index, WorkerSlot& slot, std::string_view target, bool handshakeDone, bool fixedFrames,
                     std::string_view requestHead = {});
    // The GUI index of a session (29 for the remote control), without
    // using the session up; -1 for none, or when the request mutex stays
    // taken for the mutex wait.
    int32_t viewOfSession(int32_t sessionId);
    // Runs `work` under the request mutex with the reply deferred; 503 when
    // the mutex stays taken for the mutex wait.
    void routeLocked(ReplyWriter& reply, const std::function<void()>& work);
    // websocket_session.cpp
    void serveWebSocket(int index, WorkerSlot& slot, Connection& connection, bool handshakeDone, bool fixedFrames,
                        uint32_t peer);
    void logLine(int level, std::string_view text);
    void joinThread(std::thread& thread);

    ServerConfig config_;
    FileRouteSettings files_;
    StopSignal stop_;
    StopSignal workerIdle_; // not one-shot: drained by the listener
    std::atomic<bool> stopping_{false};
    std::atomic<bool> started_{false};
    std::atomic<uint16_t> boundPort_{0};
    access::ClientAdmission admission_;
    ModelMutex requestMutex_;
    WebSessions sessions_;
    // Orders the share decisions of the listener (a request) and the
    // workers (an upgrade to a WebSocket); taken before a slot's mutex.
    std::mutex sharesMutex_;
    access::WorkerShares shares_;
    // What each address holds, gathered for one decision (made once: the
    // listener allocates nothing per connection).
    std::vector<uint32_t> holders_;
    std::vector<access::WorkerHolding> holdings_;
    std::vector<std::unique_ptr<WorkerSlot>> workers_;
    std::vector<std::thread> workerThreads_;
    std::thread listener_;
    SettingsAutosave autosave_;
};

} // namespace web
