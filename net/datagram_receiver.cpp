#include "net/datagram_receiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_error.h"
#include "platform/clock.h"
#include "platform/program_thread.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace Networking {

namespace {

constexpr int kPollTimeoutMs = 1000;
constexpr int64_t kFailureReportIntervalNs = 10'000'000'000;

void joinThread(std::thread& thread, QuillmuxInstanceConfig& config)
{
    if (!thread.joinable())
        return;
    try {
        thread.join();
    } catch (const std::exception& e) {
        config.logger().log(QuillLogger::kError, "Failed to join thread: {}", e.what());
        // A thread that cannot be joined (stop called from itself) must not
        // end the process when its std::thread object is destroyed.
        if (thread.joinable())
            thread.detach();
    }
}

} // namespace

Receiver::Receiver(QuillmuxInstanceConfig* config, DatagramHandler* handler, uint32_t slotCount)
    : config_(config),
      handler_(handler),
      slotCount_(slotCount > 0 ? slotCount : 1),
      decryptor_(config),
      slots_(new DatagramSlot[slotCount_])
{
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        // Still works: the receive thread then notices stop and new sockets
        // within its 1 s poll time-out.
        config_->logger().log(QuillLogger::kError,
                              "Could not create the receive thread's wake-up event: {} ({})",
                              socketErrorFromCode(errno).text, errno);
    }
}

Receiver::~Receiver()
{
    stop();
    std::vector<SourceEntry> remaining;
    {
        std::lock_guard lock(sourcesMutex_);
        remaining.swap(sources_);
    }
    remaining.clear();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

bool Receiver::start()
{
    std::lock_guard lock(startStopMutex_);
    if (running_.load(std::memory_order_acquire))
        return false; // never replace running threads

    freeSlots_.reset(static_cast<int32_t>(slotCount_));
    filledSlots_.reset(0);
    for (uint32_t i = 0; i < slotCount_; ++i) {
        slots_[i].length.store(0, std::memory_order_relaxed);
        slots_[i].arrival = 0;
        slots_[i].port = 0;
    }
    writePosition_ = 0;
    failureReported_ = false;
    suppressedFailures_ = 0;
    drainWakeups();

    running_.store(true, std::memory_order_release);
    try {
        receiveThread_ = platform::startProgramThread("Packet receive", [this] { receiveLoop(); });
        processingThread_ = platform::startProgramThread("Packet process", [this] { processLoop(); });
    } catch (const std::exception& e) {
        config_->logger().log(QuillLogger::kError, "Could not start the network receive threads: {}", e.what());
        running_.store(false, std::memory_order_release);
        wake();
        freeSlots_.cancel();
        filledSlots_.cancel();
        joinThread(receiveThread_, *config_);
        joinThread(processingThread_, *config_);
        return false;
    }
    return true;
}

void Receiver::stop()
{
    std::lock_guard lock(startStopMutex_);
    if (!running_.exchange(false, std::memory_order_acq_rel))
        return;

    // Every wait of both threads ends now: the eventfd ends the poll, the
    // sticky cancels end the semaphore waits, also ones that begin later.
    wake();
    freeSlots_.cancel();
    joinThread(receiveThread_, *config_);
    filledSlots_.cancel();
    joinThread(processingThread_, *config_);

    // Only now, with the receive thread gone, are the sockets released.
    std::vector<SourceEntry> dropped;
    {
        std::lock_guard sourcesLock(sourcesMutex_);
        dropped.swap(sources_);
    }
    dropped.clear();
}

int32_t Receiver::addSource()
{
    auto source = std::make_shared<UdpSource>(config_);
    source->setSocketsChangedCallback([this] { wake(); });
    std::lock_guard lock(sourcesMutex_);
    const int32_t id = nextSourceId_++;
    sources_.insert(sources_.begin(), SourceEntry{id, std::move(source), 0});
    return id;
}

int32_t Receiver::firstSourceId()
{
    {
        std::lock_guard lock(sourcesMutex_);
        if (!sources_.empty())
            return sources_.front().id;
    }
    addSource();
    std::lock_guard lock(sourcesMutex_);
    return sources_.front().id;
}

size_t Receiver::sourceCount() const
{
    std::lock_guard lock(sourcesMutex_);
    return sources_.size();
}

void Receiver::wake()
{
    if (wakeFd_ < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void Receiver::drainWakeups()
{
    if (wakeFd_ < 0)
        return;
    uint64_t count = 0;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
}

size_t Receiver::collectSockets(WatchedSocket (&watched)[kMaxWatchedSockets])
{
    size_t count = 0;
    std::lock_guard lock(sourcesMutex_);
    for (const SourceEntry& entry : sources_) {
        if (count == kMaxWatchedSockets)
            break;
        const std::shared_ptr<SocketHandle>& socket = entry.socket;
        if (!socket || socket->retired())
            continue;
        bool duplicate = false;
        for (size_t i = 0; i < count && !duplicate; ++i)
            duplicate = watched[i].socket->fd() == socket->fd();
        if (duplicate)
            continue;
        watched[count].socket = socket;
        watched[count].port = entry.port;
        ++count;
    }
    return count;
}

void Receiver::publishSource(int32_t id, const UdpSource& source, int32_t port)
{
    {
        std::lock_guard lock(sourcesMutex_);
        for (SourceEntry& entry : sources_) {
            if (entry.id == id) {
                entry.port = port;
                entry.socket = source.socketOpen() ? source.socketHandle() : nullptr;
            }
        }
    }
    wake();
}

void Receiver::receiveLoop()
{
    config_->applyThreadPolicy(config_->threadPriorityHigh.load(std::memory_order_relaxed));
    // Set once at start-up; one copy for the thread's life spares a lock per
    // datagram.
    const std::shared_ptr<QuillmuxStatus> status = config_->status();

    WatchedSocket watched[kMaxWatchedSockets];
    pollfd fds[kMaxWatchedSockets + 1];
    while (running_.load(std::memory_order_acquire)) {
        const size_t socketCount = collectSockets(watched);
        size_t fdCount = 0;
        for (size_t i = 0; i < socketCount; ++i)
            fds[fdCount++] = pollfd{watched[i].socket->fd(), POLLIN, 0};
        const size_t wakeIndex = fdCount;
        if (wakeFd_ >= 0)
            fds[fdCount++] = pollfd{wakeFd_, POLLIN, 0};

        const int ready = ::poll(fdCount > 0 ? fds : nullptr, fdCount, kPollTimeoutMs);
        if (ready < 0) {
            const int error = errno;
            if (error != EINTR) {
                // Never read the sockets blindly after a failed wait: a read
                // without a datagram must not be attempted.
                config_->logger().log(QuillLogger::kError, "Waiting for UDP packets failed: {} ({})",
                                      socketErrorFromCode(error).text, error);
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        if (ready == 0) {
            if (!running_.load(std::memory_order_acquire)) {
                config_->logger().log(QuillLogger::kInfo, "Stopped receiving messages - running is false.");
                break;
            }
            continue;
        }
        if (wakeFd_ >= 0 && fds[wakeIndex].revents != 0)
            drainWakeups();

        // One read per ready socket per wake-up: it takes whatever the
        // socket holds (up to kMaxDatagramsPerRead) with one system call and
        // hands it on at once, so a backlog costs one call for many
        // datagrams while a lone datagram waits no longer than before. Every
        // socket gets its turn between two reads.
        bool stopped = false;
        for (size_t i = 0; i < socketCount && !stopped; ++i) {
            if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0 || watched[i].socket->retired())
                continue;
            stopped = readDatagrams(watched[i], status.get()) == ReadResult::Stopped;
        }
        if (stopped)
            break;
    }
}

uint32_t Receiver::takeFreeSlots()
{
    // A full ring holds reading up, so the first slot is waited for; the
    // others are taken only when free at this moment.
    if (!freeSlots_.wait())
        return 0;
    const uint32_t most = std::min(kMaxDatagramsPerRead, slotCount_);
    uint32_t taken = 1 + static_cast<uint32_t>(freeSlots_.tryTake(static_cast<int32_t>(most - 1)));
    // The process thread clears a slot before it counts it free, so these
    // slots are all clear; a slot that is not ends the batch there.
    uint32_t clear = 0;
    while (clear < taken && slots_[(writePosition_ + clear) % slotCount_].length.load(std::memory_order_acquire) == 0)
        ++clear;
    if (clear < taken) {
        freeSlots_.post(static_cast<int32_t>(taken - clear));
        taken = clear;
    }
    return taken;
}

Receiver::ReadResult Receiver::readDatagrams(const WatchedSocket& watched, QuillmuxStatus* status)
{
    const uint32_t batch = takeFreeSlots();
    if (batch == 0) {
        if (freeSlots_.isCancelled())
            return ReadResult::Stopped;
        config_->statusMessages.addMessage(kStatusCritical, "UDP packets not processed in time - buffer full");
        config_->logger().log(QuillLogger::kCritical, "UDP packets not processed in time - buffer full");
        reportReceiveFailure(-1, 0, watched.port);
        return ReadResult::Failed;
    }

    for (uint32_t i = 0; i < batch; ++i) {
        readVectors_[i] = iovec{slots_[(writePosition_ + i) % slotCount_].data, TRP::kMaxDatagramSize};
        msghdr& header = readMessages_[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &readSenders_[i];
        header.msg_namelen = sizeof readSenders_[i];
        header.msg_iov = &readVectors_[i];
        header.msg_iovlen = 1;
        readMessages_[i].msg_len = 0;
    }
    // MSG_TRUNC gives each datagram's real length, so one longer than a
    // slot is seen and refused instead of being cut silently. MSG_DONTWAIT
    // returns with what is there: the read never waits for more.
    const int received = ::recvmmsg(watched.socket->fd(), readMessages_, batch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    const int error = errno;
    socketReads_.store(socketReads_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const int64_t arrival = platform::steadyNowNs();

    if (received < 0) {
        freeSlots_.post(static_cast<int32_t>(batch));
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return ReadResult::NothingThere;
        reportReceiveFailure(-1, error, watched.port);
        return ReadResult::Failed;
    }

    // Datagrams that carry no packet (empty, oversized) leave no gap: the
    // ones after them move up, so the filled slots stay consecutive.
    uint32_t filled = 0;
    bool failed = false;
    for (int i = 0; i < received; ++i) {
        const mmsghdr& message = readMessages_[i];
        const uint32_t length = message.msg_len;
        if (length == 0 && watched.socket->retired())
            continue; // shut down under us: nothing was read
        if (status != nullptr && message.msg_hdr.msg_namelen > 0)
            status->packetReceivedFrom(reinterpret_cast<const sockaddr*>(message.msg_hdr.msg_name),
                                       message.msg_hdr.msg_namelen);
        if (length > TRP::kMaxDatagramSize || (message.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            reportReceiveFailure(static_cast<int32_t>(length), EMSGSIZE, watched.port);
            failed = true;
            continue;
        }
        if (length == 0)
            continue; // an empty datagram carries no packet
        DatagramSlot& slot = slots_[(writePosition_ + filled) % slotCount_];
        if (filled != static_cast<uint32_t>(i))
            std::memcpy(slot.data, slots_[(writePosition_ + static_cast<uint32_t>(i)) % slotCount_].data, length);
        slot.arrival = arrival;
        slot.port = watched.port;
        slot.length.store(static_cast<int32_t>(length), std::memory_order_release);
        ++filled;
    }
    writePosition_ += filled;
    freeSlots_.post(static_cast<int32_t>(batch - filled));
    filledSlots_.post(static_cast<int32_t>(filled));
    if (filled == 0 && failed)
        return ReadResult::Failed;
    return received == 0 ? ReadResult::NothingThere : ReadResult::Datagram;
}

void Receiver::reportReceiveFailure(int32_t bytesRead, int errorCode, int32_t port)
{
    const int64_t now = platform::steadyNowNs();
    if (failureReported_ && now - lastFailureReportNs_ < kFailureReportIntervalNs) {
        ++suppressedFailures_;
        return;
    }
    if (suppressedFailures_ > 0) {
        config_->logger().log(QuillLogger::kWarning, "{} further receive errors in the last {} s were not reported",
                              suppressedFailures_, (now - lastFailureReportNs_) / 1'000'000'000);
    }
    failureReported_ = true;
    lastFailureReportNs_ = now;
    suppressedFailures_ = 0;
    if (errorCode == EMSGSIZE && bytesRead > 0) {
        config_->logger().log(QuillLogger::kWarning,
                              "Dropped a datagram of {} bytes on port {}: a packet has at most {} bytes", bytesRead,
                              port, TRP::kMaxDatagramSize);
        bytesRead = -1;
    }
    config_->statusMessages.addFormatted(kStatusWarning, kKeyPlain,
                                         "Error on receiving packet, bytes read = {}, error code {}, port {}",
                                         bytesRead, errorCode, port);
    config_->logger().log(QuillLogger::kWarning, "Error on receiving packet, bytes read = {}, error code {}, port {}",
                          bytesRead, errorCode, port);
}

void Receiver::processLoop()
{
    config_->applyThreadPolicy(config_->threadPriorityHighest.load(std::memory_order_relaxed));
    uint64_t readPosition = 0;
    for (;;) {
        if (!filledSlots_.waitOneFor(DatagramHandler::kIdleTickSeconds)) {
            if (filledSlots_.isCancelled() || !running_.load(std::memory_order_acquire))
                break;
            try {
                handler_->idle(platform::steadyNowNs());
            } catch (const std::exception& e) {
                config_->logger().log(QuillLogger::kError, "Packet handler failed: {}", e.what());
            }
            continue;
        }
        DatagramSlot& slot = slots_[readPosition % slotCount_];
        const int32_t length = slot.length.load(std::memory_order_acquire);
        const uint32_t usable = length > 0 ? decryptor_.decrypt(slot.data, static_cast<uint32_t>(length)) : 0;
        if (usable == 0) {
            config_->logger().log(QuillLogger::kTrace, "Failed to decrypt packet");
        } else {
            try {
                handler_->handlePacket(slot.data, usable, slot.arrival, slot.port);
            } catch (const std::exception& e) {
                // One bad packet must not end reception.
                config_->logger().log(QuillLogger::kError, "Packet handler failed: {}", e.what());
            }
        }
        slot.length.store(0, std::memory_order_release);
        ++readPosition;
        freeSlots_.post();
        if (!running_.load(std::memory_order_acquire)) {
            config_->logger().log(QuillLogger::kDebug, "Stopping receiver process loop, not running");
            break;
        }
    }
}

} // namespace Networking
