#include "web/http_server.h"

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
#include "web/listen_socket.h"
#include "web/request_intake.h"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

ServerConfig withWorkableCounts(ServerConfig config)
{
    config.workerCount = std::max(config.workerCount, 1);
    config.workersKeptForHttp = std::clamp(config.workersKeptForHttp, 0, config.workerCount - 1);
    return config;
}

void runAtLowestPriority()
{
    // Lowering needs no privilege; should it fail, the thread simply runs at
    // normal priority.
    [[maybe_unused]] const auto result = platform::applyThreadPolicy(-2, 0);
}

} // namespace

HttpServer::HttpServer(ServerConfig config)
    : config_(withWorkableCounts(std::move(config))),
      admission_(config_.whitelistText, [this](int level, std::string_view text) { logLine(level, text); }),
      shares_(config_.workerCount, config_.workerCount - config_.workersKeptForHttp),
      autosave_(AutosaveSettings{config_.saveSettings, config_.settingsLoaded, config_.autosaveQuietTime,
                                 config_.autosaveLongestDelay,
                                 [this](int level, std::string_view text) { logLine(level, text); }})
{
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
    admission_.refresh();
    for (int i = 0; i < config_.workerCount; ++i)
        workers_.push_back(std::make_unique<WorkerSlot>());
    holders_.reserve(workers_.size());
    holdings_.reserve(workers_.size());
    listener_ = platform::startProgramThread(
        "Web listener", [this] { platform::runGuarded("Web listener", [this] { listenerThread(); }); });
    autosave_.start();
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
    for (auto& slot : workers_) {
        {
            std::lock_guard lock(slot->mutex);
        }
        slot->wake.notify_all();
    }
    // Every wait of these threads also wakes on the stop, so the joins end
    // within one poll; no thread is ever forcibly ended.
    joinThread(listener_);
    autosave_.stop();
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
    const IntakeLimits limits{config_.pendingPerAddress, config_.pendingTimeout, config_.headerTimeout,
                              config_.workerWaitTimeout, config_.attackReportInterval};
    ConnectionIntake intake(limits, admission_,
                            IntakeHooks{[this](CompleteHead& head) { return handOver(head); },
                                        [this](int level, std::string_view text) { logLine(level, text); }});
    int lastError = 0;
    while (!stopping_.load()) {
        int listenFd = -1;
        if (openListener(listenFd)) {
            lastError = 0;
            intake.run(listenFd, stop_, workerIdle_);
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
    listenFd = openListenSocket(config_.port, config_.backlog);
    if (listenFd < 0)
        return false;
    boundPort_.store(config_.port, std::memory_order_release);
    logLine(QuillLogger::kInfo, fmt::format("Web server listening on port {}", config_.port));
    return true;
}

bool HttpServer::shareAllows(uint32_t peer, access::WorkerUse use, int asking)
{
    access::WorkerHolding asker;
    holders_.clear();
    holdings_.clear();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (static_cast<int>(i) == asking)
            continue;
        WorkerSlot& slot = *workers_[i];
        std::lock_guard lock(slot.mutex);
        if (!slot.busy)
            continue;
        access::WorkerHolding* holding = &asker;
        if (slot.peer != peer) {
            const auto at = static_cast<std::size_t>(std::find(holders_.begin(), holders_.end(), slot.peer) -
                                                     holders_.begin());
            if (at == holders_.size()) {
                holders_.push_back(slot.peer);
                holdings_.emplace_back();
            }
            holding = &holdings_[at];
        }
        ++(slot.webSocket ? holding->webSockets : holding->requests);
    }
    return shares_.mayStart(use, asker, holdings_);
}

HandOver HttpServer::handOver(CompleteHead& head)
{
    std::lock_guard shares(sharesMutex_);
    // The lowest idle worker takes it.
    const auto idle = std::find_if(workers_.begin(), workers_.end(), [](const auto& slot) {
        std::lock_guard lock(slot->mutex);
        return !slot->busy;
    });
    if (idle == workers_.end())
        return HandOver::NoWorkerIdle;
    // A request that asks for frame mode is judged as the WebSocket it will
    // be (an address may have room for one beside its requests); when there
    // is none, a worker for a request tells the client so at once.
    bool webSocket = head.frameMode;
    if (!webSocket || !shareAllows(head.peer, access::WorkerUse::WebSocket, -1)) {
        webSocket = false;
        if (!shareAllows(head.peer, access::WorkerUse::Request, -1))
            return HandOver::OverShare;
    }
    WorkerSlot& slot = **idle;
    {
        std::lock_guard lock(slot.mutex);
        slot.busy = true;
        slot.webSocket = webSocket;
        slot.fd = head.fd;
        slot.peer = head.peer;
        slot.count = head.count;
        slot.request.swap(head.buffer);
    }
    slot.wake.notify_one();
    return HandOver::Taken;
}

bool HttpServer::startWebSocket(int index)
{
    std::lock_guard shares(sharesMutex_);
    WorkerSlot& slot = *workers_[static_cast<std::size_t>(index)];
    uint32_t peer;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.webSocket)
            return true; // handed over as one
        peer = slot.peer;
    }
    if (!shareAllows(peer, access::WorkerUse::WebSocket, index))
        return false;
    std::lock_guard lock(slot.mutex);
    slot.webSocket = true;
    return true;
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
            slot.webSocket = false;
        }
        workerIdle_.raise();
        if (stopping_.load())
            return;
    }
}

} // namespace web
