#include "web/connection_intake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/logger.h"
#include "web/access/admission.h"
#include "web/access/head_rules.h"
#include "web/fixed_pages.h"
#include "web/reply_writer.h"
#include "web/request_intake.h"

namespace web {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kTooManyConnectionsReply =
    "HTTP/1.0 503 SERVER BUSY\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Too many connections from your address. Please try again.";
constexpr std::string_view kNoWorkerReply =
    "HTTP/1.0 503 SERVER BUSY\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "The server is busy. Please try again.";
// How often the white list is read again when no connection comes in, so
// WebSocket workers see a narrowed list soon.
constexpr milliseconds kWhitelistPoll{250};
constexpr milliseconds kAcceptPause{100};

} // namespace

ConnectionIntake::ConnectionIntake(const IntakeLimits& limits, access::ClientAdmission& admission, IntakeHooks hooks)
    : limits_(limits), admission_(admission), hooks_(std::move(hooks)), attacks_(limits.attackReportInterval),
      table_(kMaxPending)
{
    // Everything the loop needs is made here: no allocation per connection.
    for (auto& entry : table_)
        entry.buffer.reset(new uint8_t[kRequestBufferSize]);
    lingering_.reserve(kMaxLingering);
    polledPending_.reserve(kMaxPending);
    polledLingering_.reserve(kMaxLingering);
    fds_.reserve(3 + kMaxPending + kMaxLingering);
    completeOrder_.reserve(kMaxPending);
    places_.reserve(kMaxPending);
    requestsOverShare_.reserve(kMaxPending);
}

ConnectionIntake::~ConnectionIntake()
{
    for (auto& entry : table_) {
        if (entry.fd >= 0)
            ::close(entry.fd);
    }
    for (const auto& linger : lingering_)
        ::close(linger.fd);
}

void ConnectionIntake::run(int listenFd, const StopSignal& stop, StopSignal& workerIdle)
{
    auto lastWhitelistCheck = Clock::now();
    for (;;) {
        handOverComplete();
        fds_.clear();
        polledPending_.clear();
        polledLingering_.clear();
        fds_.push_back({stop.fd(), POLLIN, 0});
        fds_.push_back({workerIdle.fd(), POLLIN, 0});
        // Always accepting: a full table makes room or answers at once, so
        // nobody waits unseen in the kernel's queue.
        auto wakeAt = Clock::now() + kWhitelistPoll;
        const bool accepting = Clock::now() >= acceptPausedUntil_;
        if (!accepting)
            wakeAt = std::min(wakeAt, acceptPausedUntil_);
        fds_.push_back({accepting ? listenFd : -1, POLLIN, 0});
        for (std::size_t i = 0; i < table_.size(); ++i) {
            const Pending& entry = table_[i];
            if (entry.fd < 0)
                continue;
            if (entry.complete) {
                // Waits for a worker; the idle signal wakes us. Polled for
                // nothing but a reset (always reported), so that a request
                // whose client has gone gives up its place and never takes a
                // worker; its unread bytes (a body) stay for the worker.
                wakeAt = std::min(wakeAt, entry.completedAt + limits_.workerWaitTimeout);
                fds_.push_back({entry.fd, 0, 0});
            } else {
                wakeAt = std::min(wakeAt, headDeadline(entry));
                fds_.push_back({entry.fd, POLLIN, 0});
            }
            polledPending_.push_back(i);
        }
        for (std::size_t i = 0; i < lingering_.size(); ++i) {
            wakeAt = std::min(wakeAt, lingering_[i].until);
            fds_.push_back({lingering_[i].fd, POLLIN, 0});
            polledLingering_.push_back(i);
        }
        const auto timeout = std::chrono::duration_cast<milliseconds>(wakeAt - Clock::now()).count() + 1;
        const int ready = ::poll(fds_.data(), fds_.size(), static_cast<int>(std::max<long long>(timeout, 0)));
        if (ready < 0 && errno != EINTR) {
            if (hooks_.log)
                hooks_.log(QuillLogger::kError,
                           fmt::format("Web server: waiting for connections failed: {}", std::strerror(errno)));
            break;
        }
        if (fds_[0].revents != 0)
            break;
        if (fds_[1].revents != 0)
            workerIdle.drain();
        const auto now = Clock::now();
        if (now - lastWhitelistCheck >= kWhitelistPoll) {
            admission_.refresh();
            lastWhitelistCheck = now;
        }
        std::size_t polled = 3;
        for (const std::size_t index : polledPending_) {
            const short revents = fds_[polled++].revents;
            if (revents == 0)
                continue;
            if (table_[index].complete)
                dropGone(table_[index]);
            else
                readHead(table_[index], now);
        }
        drainLingering(polled, now);
        if (fds_[2].revents != 0) {
            acceptWaiting(listenFd, now);
            lastWhitelistCheck = now;
        }
        dropExpired(now);
        if (const std::string report = attacks_.takeReport(now); !report.empty() && hooks_.log)
            hooks_.log(QuillLogger::kWarning, report);
    }
    for (auto& entry : table_) {
        if (entry.fd >= 0)
            ::close(entry.fd);
        release(entry);
    }
    for (const auto& linger : lingering_)
        ::close(linger.fd);
    lingering_.clear();
    // What was counted since the last line would otherwise be lost with the
    // listener: a flood just before a stop is still named.
    if (const std::string report = attacks_.takeFinalReport(Clock::now()); !report.empty() && hooks_.log)
        hooks_.log(QuillLogger::kWarning, report);
}

void ConnectionIntake::acceptWaiting(int listenFd, Clock::time_point now)
{
    // Take what waits in one go, up to a bound that keeps the loop turning.
    for (int accepted = 0; accepted < 4 * kMaxPending; ++accepted) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the waiting connection would wake
            // the loop at once again, so accepting pauses for a moment.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil_ = now + kAcceptPause;
            return;
        }
        const uint32_t address = ntohl(peer.sin_addr.s_addr);
        // The list follows its setting from this connection on.
        if (!admission_.admitsNow(address)) {
            // Answered at once: a refused client never holds a place or a worker.
            answerAndLinger(fd, refusalPageText(access::formatIpv4(address)));
            attacks_.note(address, AttackLog::Refused);
        } else {
            admit(fd, address, now);
        }
    }
}

void ConnectionIntake::admit(int fd, uint32_t peer, Clock::time_point now)
{
    Pending* entry = freeEntry();
    if (entry == nullptr) {
        // A full table makes room at the address holding most of it, so a
        // newcomer holding no place is never the one turned away: a host
        // that sends whole requests and drops its connections fills the
        // table with requests as fast as it likes.
        entry = oldestOfBusiestAddress();
        giveWay(*entry);
    }
    entry->fd = fd;
    entry->peer = peer;
    entry->acceptedAt = now;
    entry->order = nextOrder_++;
    entry->complete = false;
    entry->count = 0;
    readHead(*entry, now); // a head that is already here is taken at once
    if (entry->fd < 0 || entry->complete)
        return;
    if (unfinishedFrom(peer) > limits_.pendingPerAddress) {
        // The newest is the last to give way: a slow client cannot keep a
        // newer one out, and a browser's head arrives right behind its
        // connection, before the next round of accepts.
        giveWay(*oldestUnfinishedFrom(peer));
    }
}

void ConnectionIntake::giveWay(Pending& entry)
{
    answerAndLinger(entry.fd, kTooManyConnectionsReply);
    attacks_.note(entry.peer, AttackLog::OverLimit);
    release(entry);
}

void ConnectionIntake::dropGone(Pending& entry)
{
    // Nobody would read the reply; a reset socket needs no linger.
    ::close(entry.fd);
    release(entry);
}

bool ConnectionIntake::resetByClient(int fd)
{
    // A reset is reported whatever is asked for. An end of the client's
    // sending side is not: it may be a half-close by a client that still
    // reads its reply.
    pollfd state{fd, 0, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLERR | POLLHUP)) != 0;
}

void ConnectionIntake::readHead(Pending& entry, Clock::time_point now)
{
    // One read per readiness: every connection gets its turn in each round.
    const long got = ::recv(entry.fd, entry.buffer.get() + entry.count, kRequestCapacity - entry.count, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got < 0 || (got == 0 && entry.count == 0)) {
        ::close(entry.fd); // failed, or connected and left without a word
        release(entry);
        return;
    }
    const auto end = addHeadBytes(entry.buffer.get(), entry.count, got);
    if (!end)
        return;
    if (*end == ReceiveEnd::HeadComplete) {
        if (resetByClient(entry.fd)) {
            dropGone(entry);
            return;
        }
        entry.complete = true;
        entry.completedAt = now;
        entry.frameMode =
            asksForFrameMode(std::string_view(reinterpret_cast<const char*>(entry.buffer.get()), entry.count));
        return;
    }
    // A head that fills the buffer, or that its client ended early, is
    // refused whole: the lines that did not arrive (Host, Origin, fetch
    // metadata) would count as absent, and absent counts as allowed.
    answerAndLinger(entry.fd, access::cutHeadRefusal(entry.buffer.get(), entry.count, *end));
    release(entry);
}

void ConnectionIntake::handOverComplete()
{
    completeOrder_.clear();
    for (std::size_t i = 0; i < table_.size(); ++i) {
        if (table_[i].fd >= 0 && table_[i].complete)
            completeOrder_.push_back(i);
    }
    if (completeOrder_.empty())
        return;
    // Oldest first, so nobody is overtaken for ever.
    std::sort(completeOrder_.begin(), completeOrder_.end(),
              [this](std::size_t a, std::size_t b) { return table_[a].completedAt < table_[b].completedAt; });
    admission_.refresh();
    // An address refused a plain request stays refused for the rest of the
    // pass (the others only take workers), so its further plain requests are
    // not asked about: a host can keep the whole table full of them, at
    // every turn. Its WebSockets may still have room.
    requestsOverShare_.clear();
    for (const std::size_t index : completeOrder_) {
        Pending& entry = table_[index];
        if (!entry.frameMode && std::find(requestsOverShare_.begin(), requestsOverShare_.end(), entry.peer) !=
                                    requestsOverShare_.end())
            continue;
        if (!admission_.admits(entry.peer)) {
            // The list narrowed after the accept: this request is refused.
            answerAndLinger(entry.fd, refusalPageText(access::formatIpv4(entry.peer)));
            attacks_.note(entry.peer, AttackLog::Refused);
            release(entry);
            continue;
        }
        CompleteHead head{entry.fd, entry.peer, entry.buffer, entry.count, entry.frameMode};
        const HandOver result = hooks_.handOver(head);
        if (result == HandOver::NoWorkerIdle)
            return;
        if (result == HandOver::OverShare) {
            // This address has its share (a refused WebSocket was refused
            // as a request too); others may go first.
            requestsOverShare_.push_back(entry.peer);
            continue;
        }
        entry.fd = -1; // the worker owns the connection now
        release(entry);
    }
}

void ConnectionIntake::dropExpired(Clock::time_point now)
{
    for (auto& entry : table_) {
        if (entry.fd < 0)
            continue;
        if (entry.complete) {
            if (now >= entry.completedAt + limits_.workerWaitTimeout) {
                answerAndLinger(entry.fd, kNoWorkerReply);
                attacks_.note(entry.peer, AttackLog::OverLimit);
                release(entry);
            }
        } else if (now >= headDeadline(entry)) {
            // Silent, or too slow with its head: the place is given up.
            ::close(entry.fd);
            attacks_.note(entry.peer, AttackLog::Silent);
            release(entry);
        }
    }
}

ConnectionIntake::Clock::time_point ConnectionIntake::headDeadline(const Pending& entry) const
{
    const auto wholeHead = entry.acceptedAt + limits_.headerTimeout;
    return entry.count == 0 ? std::min(wholeHead, entry.acceptedAt + limits_.pendingTimeout) : wholeHead;
}

void ConnectionIntake::answerAndLinger(int fd, std::string_view reply)
{
    // One non-blocking send: the short reply fits the socket's buffer, and a
    // peer that does not read loses it rather than holding the listener.
    const std::string text = withSecurityHeaders(reply);
    [[maybe_unused]] const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    // Closing while the client's request is still coming in would answer it
    // with a reset, which can destroy the reply before the client reads it.
    if (lingering_.size() >= static_cast<std::size_t>(kMaxLingering)) {
        ::close(lingering_.front().fd);
        lingering_.erase(lingering_.begin());
    }
    lingering_.push_back({fd, Clock::now() + kLingerTime});
}

void ConnectionIntake::drainLingering(std::size_t firstPolled, Clock::time_point now)
{
    char sink[4096];
    std::size_t polled = firstPolled;
    for (const std::size_t index : polledLingering_) {
        Lingering& linger = lingering_[index];
        if (fds_[polled++].revents == 0)
            continue;
        bool ended = false;
        for (int i = 0; i < 16; ++i) {
            const long got = ::recv(linger.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (got > 0)
                continue;
            ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            break;
        }
        if (ended)
            linger.until = now; // closed below
    }
    std::erase_if(lingering_, [now](const Lingering& linger) {
        if (now < linger.until)
            return false;
        ::close(linger.fd);
        return true;
    });
}

int ConnectionIntake::unfinishedFrom(uint32_t peer) const
{
    return static_cast<int>(std::count_if(table_.begin(), table_.end(), [peer](const Pending& p) {
        return p.fd >= 0 && !p.complete && p.peer == peer;
    }));
}

ConnectionIntake::Pending* ConnectionIntake::oldestUnfinishedFrom(uint32_t peer)
{
    Pending* oldest = nullptr;
    for (auto& entry : table_) {
        if (entry.fd >= 0 && !entry.complete && entry.peer == peer && (oldest == nullptr || entry.order < oldest->order))
            oldest = &entry;
    }
    return oldest;
}

ConnectionIntake::Pending* ConnectionIntake::oldestOfBusiestAddress()
{
    // Counted in one pass: a full table is searched at every accept.
    places_.clear();
    for (const auto& entry : table_) {
        if (entry.fd < 0)
            continue;
        const auto held = std::find_if(places_.begin(), places_.end(),
                                       [&entry](const AddressPlaces& p) { return p.peer == entry.peer; });
        if (held == places_.end())
            places_.push_back({entry.peer, 1});
        else
            ++held->count;
    }
    int most = 0;
    for (const auto& held : places_)
        most = std::max(most, held.count);
    Pending* chosen = nullptr;
    for (auto& entry : table_) {
        if (entry.fd < 0 || (chosen != nullptr && entry.order > chosen->order))
            continue;
        const auto held = std::find_if(places_.begin(), places_.end(),
                                       [&entry](const AddressPlaces& p) { return p.peer == entry.peer; });
        if (held->count == most)
            chosen = &entry;
    }
    return chosen;
}

ConnectionIntake::Pending* ConnectionIntake::freeEntry()
{
    for (auto& entry : table_) {
        if (entry.fd < 0)
            return &entry;
    }
    return nullptr;
}

void ConnectionIntake::release(Pending& entry)
{
    entry.fd = -1;
    entry.complete = false;
    entry.count = 0;
}

} // namespace web
