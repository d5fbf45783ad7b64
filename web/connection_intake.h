#pragma once
// Admission and head reading: the web server's listener thread. One poll()
// loop accepts connections, judges each client against the white list, reads
// the request heads of all connections at once and hands a worker only a
// complete request, so a slow or silent client never holds a worker.
//
// Limits, for every address alike (127.0.0.1 included):
// - an address keeps at most `pendingPerAddress` unfinished heads; a new
//   connection beyond that makes the address's oldest unfinished head give
//   way (answered 503): a slow client cannot keep a newer one out, and a
//   browser's head arrives right behind its connection;
// - the whole table holds kMaxPending connections; when full, the oldest
//   place of the address holding most of them gives way (answered 503),
//   complete request or not, so a newcomer holding none always gets one;
// - a request whose client has reset its connection gives up its place and
//   is never handed to a worker;
// - the first byte must come within `pendingTimeout` and the whole head
//   within `headerTimeout` of the accept;
// - an address holds the workers only to its share (the server judges it);
//   its further complete requests wait for one up to `workerWaitTimeout`,
//   then get 503, while other addresses' requests go first.
//
// A client is judged (web/access/admission.h) at its accept and again when
// its head is complete (the white list may have narrowed meanwhile), and a
// head that did not end is refused by the head rules. A refused client gets
// its reply and is closed only after what it sent was read (or after a short
// linger), so the reply is not destroyed by a connection reset.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "web/attack_log.h"
#include "web/socket_io.h"

namespace web {

namespace access {
class ClientAdmission;
}

// Space of one request buffer: the head's capacity, its NUL and some room.
inline constexpr std::size_t kRequestBufferSize = 32768 + 128;

// A complete request head, ready for a worker.
struct CompleteHead {
    int fd;
    uint32_t peer;
    // The request's bytes; the receiver swaps in an empty buffer of the same
    // size, so no bytes are copied and nothing is allocated.
    std::unique_ptr<uint8_t[]>& buffer;
    std::size_t count;
    bool frameMode; // asks for a WebSocket or the fixed-frame mode
};

struct IntakeLimits {
    int pendingPerAddress;
    std::chrono::milliseconds pendingTimeout;
    std::chrono::milliseconds headerTimeout;
    std::chrono::milliseconds workerWaitTimeout;
    std::chrono::milliseconds attackReportInterval;
};

enum class HandOver {
    Taken, // a worker serves the request now
    OverShare, // the request's address holds its share of the workers
    NoWorkerIdle,
};

// What the intake needs of the server around it.
struct IntakeHooks {
    // Gives the request to an idle worker when its address's share allows.
    std::function<HandOver(CompleteHead&)> handOver;
    std::function<void(int level, std::string_view text)> log;
};

class ConnectionIntake {
public:
    static constexpr int kMaxPending = 128;
    static constexpr int kMaxLingering = 64;
    static constexpr std::chrono::milliseconds kLingerTime{2000};

    ConnectionIntake(const IntakeLimits& limits, access::ClientAdmission& admission, IntakeHooks hooks);
    ~ConnectionIntake();
    ConnectionIntake(const ConnectionIntake&) = delete;
    ConnectionIntake& operator=(const ConnectionIntake&) = delete;

    // Serves the listening socket until `stop` is raised or polling fails;
    // `workerIdle` wakes the loop when a worker becomes free. Every connection
    // still held is closed on return.
    void run(int listenFd, const StopSignal& stop, StopSignal& workerIdle);

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        int fd = -1;
        uint32_t peer = 0;
        Clock::time_point acceptedAt{};
        uint64_t order = 0;
        Clock::time_point completedAt{};
        bool complete = false;
        bool frameMode = false; // of a complete request, see asksForFrameMode()
        std::size_t count = 0;
        std::unique_ptr<uint8_t[]> buffer;
    };
    struct AddressPlaces {
        uint32_t peer;
        int count;
    };
    struct Lingering {
        int fd;
        Clock::time_point until;
    };

    void acceptWaiting(int listenFd, Clock::time_point now);
    void admit(int fd, uint32_t peer, Clock::time_point now);
    void readHead(Pending& entry, Clock::time_point now);
    void handOverComplete();
    void dropExpired(Clock::time_point now);
    // Ends a place, head or complete request, to make room for a newer
    // connection (answered 503).
    void giveWay(Pending& entry);
    // Ends a request whose client has gone, without a reply.
    void dropGone(Pending& entry);
    static bool resetByClient(int fd);
    // Sends a short reply, then lets the client's bytes drain before the close.
    void answerAndLinger(int fd, std::string_view reply);
    // Reads and drops what a lingering client sent; closes it at its end or
    // after the linger time.
    void drainLingering(std::size_t firstPolled, Clock::time_point now);
    int unfinishedFrom(uint32_t peer) const;
    // The oldest unfinished head of `peer`; null when there is none.
    Pending* oldestUnfinishedFrom(uint32_t peer);
    // The oldest place (complete or not) of the address holding most places;
    // null only when the table is empty.
    Pending* oldestOfBusiestAddress();
    Clock::time_point headDeadline(const Pending& entry) const;
    Pending* freeEntry();
    void release(Pending& entry);

    IntakeLimits limits_;
    access::ClientAdmission& admission_;
    IntakeHooks hooks_;
    AttackLog attacks_;
    std::vector<Pending> table_; // fixed size; fd < 0 marks a free entry
    std::vector<Lingering> lingering_;
    uint64_t nextOrder_ = 0; // accept order: the oldest gives way first
    Clock::time_point acceptPausedUntil_{};
    // Poll set, rebuilt each round: what each polled descriptor belongs to.
    std::vector<std::size_t> polledPending_;
    std::vector<std::size_t> polledLingering_;
    std::vector<pollfd> fds_;
    std::vector<std::size_t> completeOrder_;
    std::vector<AddressPlaces> places_; // what each address holds, for the search of the busiest
    std::vector<uint32_t> requestsOverShare_; // addresses refused a plain request in this pass
};

} // namespace web
