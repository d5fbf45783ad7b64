#pragma once
// The network end of the packet road. A receive thread waits on every open
// UDP source (poll, woken early through an eventfd on stop and on source
// changes) and reads what a ready socket holds, up to kMaxDatagramsPerRead
// datagrams with one system call, into the next free slots of a fixed ring; a
// process thread takes the slots in the order they were filled, decrypts
// each in place and hands it to the DatagramHandler. The two threads meet
// only through the ring and two counting semaphores: freeSlots (slots the
// receive thread may fill) and filledSlots (slots waiting to be processed).
// While the ring is full the receive thread waits and the backlog stays in
// the socket's receive buffer; nothing is overwritten.
//
// Nothing is allocated per datagram: the ring is made once with the
// receiver, datagrams are read straight into their slot and decrypted there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include "net/packet_header.h"
#include "net/stream_protector.h"
#include "net/udp_source.h"
#include "platform/semaphore.h"

class QuillmuxInstanceConfig;
class QuillmuxStatus;

namespace Networking {

// Receives every usable datagram, on the process thread, in arrival order.
class DatagramHandler {
public:
    virtual ~DatagramHandler() = default;
    // `data` holds `size` bytes (1..4096) and stays valid for the call only.
    virtual void handlePacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port) = 0;
    // No datagram came for kIdleTickSeconds (and again after each as long
    // as none comes), at `nowNs` on the steady clock: what waits for a
    // moment in time, not for a datagram, may go on.
    virtual void idle(int64_t /*nowNs*/) {}
    static constexpr double kIdleTickSeconds = 0.005;
};

struct DatagramSlot {
    uint8_t data[TRP::kMaxDatagramSize];
    std::atomic<int32_t> length{0}; // 0: free, or an empty or failed read
    int64_t arrival = 0;            // steady clock, ns
    int32_t port = 0;
};

class Receiver {
public:
    static constexpr uint32_t kDefaultSlotCount = 1024;
    // Sockets watched at once; further sources are not read.
    static constexpr size_t kMaxWatchedSockets = 64;
    // Datagrams taken from one socket with one system call when a backlog
    // waits (bounded by the free slots at that moment).
    static constexpr uint32_t kMaxDatagramsPerRead = 16;

    // `config` and `handler` are not owned and must outlive the receiver. A
    // class that implements the handler itself must call stop() in its own
    // destructor, before its members go away.
    Receiver(QuillmuxInstanceConfig* config, DatagramHandler* handler,
             uint32_t slotCount = kDefaultSlotCount);
    virtual ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Starts both threads with an empty ring. False when already running or
    // when a thread cannot be created (then nothing runs).
    bool start();

    // Stops both threads and drops the sources (closing their sockets once
    // the receive thread has let go of them). Returns promptly: every wait
    // of both threads ends on stop. Harmless when stopped.
    void stop();

    bool running() const { return running_.load(std::memory_order_acquire); }

    // Adds a new source (not open, automatic IP mode, no port) at the head
    // of the list and returns its id.
    int32_t addSource();

    // Id of the newest source; creates one when the list is empty.
    int32_t firstSourceId();

    // Runs fn(UdpSource&, int32_t& entryPort) for the source with this id;
    // the entry port is the number stamped on its datagrams. False when
    // there is no such source. Changes run one at a time, but outside the
    // source-list lock: opening a source resolves its port, which can take
    // long, and the receive thread must keep reading the other sources
    // meanwhile. The receive thread sees the source's socket and port as
    // they stand when fn returns.
    template <class Fn>
    bool withSource(int32_t id, Fn&& fn)
    {
        std::lock_guard change(sourceChangeMutex_);
        std::shared_ptr<UdpSource> source;
        int32_t port = 0;
        {
            std::lock_guard lock(sourcesMutex_);
            for (const SourceEntry& entry : sources_) {
                if (entry.id == id) {
                    source = entry.source;
                    port = entry.port;
                }
            }
        }
        if (!source)
            return false;
        fn(*source, port);
        publishSource(id, *source, port);
        return true;
    }

    size_t sourceCount() const;

    StreamDecryptor& decryptor() { return decryptor_; }
    uint32_t slotCount() const { return slotCount_; }

    // System calls that read datagrams since the receiver was made: the
    // cost side of reception, beside the datagrams handled.
    uint64_t socketReads() const { return socketReads_.load(std::memory_order_relaxed); }

private:
    struct SourceEntry {
        int32_t id = 0;
        std::shared_ptr<UdpSource> source;
        int32_t port = 0;
        // The socket the receive thread watches: the source's, as it stood
        // after the last change (null while the source is closed).
        std::shared_ptr<SocketHandle> socket;
    };
    struct WatchedSocket {
        std::shared_ptr<SocketHandle> socket;
        int32_t port = 0;
    };
    enum class ReadResult { Datagram, Failed, NothingThere, Stopped };

    void receiveLoop();
    void processLoop();
    size_t collectSockets(WatchedSocket (&watched)[kMaxWatchedSockets]);
    ReadResult readDatagrams(const WatchedSocket& watched, QuillmuxStatus* status);
    uint32_t takeFreeSlots();
    void reportReceiveFailure(int32_t bytesRead, int errorCode, int32_t port);
    void publishSource(int32_t id, const UdpSource& source, int32_t port);
    void wake();
    void drainWakeups();

    QuillmuxInstanceConfig* config_;
    DatagramHandler* handler_;
    const uint32_t slotCount_;

    std::mutex sourceChangeMutex_;   // taken before sourcesMutex_, never after it
    mutable std::mutex sourcesMutex_;
    std::vector<SourceEntry> sources_; // newest first
    int32_t nextSourceId_ = 0;

    std::mutex startStopMutex_;
    std::atomic<bool> running_{false};
    std::thread receiveThread_;
    std::thread processingThread_;
    int wakeFd_ = -1;

    StreamDecryptor decryptor_;
    std::unique_ptr<DatagramSlot[]> slots_;
    uint64_t writePosition_ = 0; // receive thread only
    // One read's message descriptions, one per slot it may fill (receive
    // thread only).
    mmsghdr readMessages_[kMaxDatagramsPerRead]{};
    iovec readVectors_[kMaxDatagramsPerRead]{};
    sockaddr_storage readSenders_[kMaxDatagramsPerRead]{};
    std::atomic<uint64_t> socketReads_{0};
    platform::Semaphore freeSlots_;
    platform::Semaphore filledSlots_;

    // Receive failures are reported at most every 10 s (a misconfigured
    // sender must not flood the log and the message list).
    int64_t lastFailureReportNs_ = 0;
    bool failureReported_ = false;
    uint32_t suppressedFailures_ = 0;
};

} // namespace Networking
