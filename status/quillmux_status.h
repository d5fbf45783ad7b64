#pragma once
// The one place the receiving and playing components report stream events
// to: senders, buffer levels, outages, wrong versions, stream switches,
// output-buffer trouble, audio-loss events and the GPS state. It turns them
// into status messages, the state words and the buffer-level history of the
// instance configuration. It logs nothing itself; callers log their own lines.
#include <array>
#include <atomic>
#include <cstdint>
#include <sys/socket.h>

#include "status/gps_sync_state.h"
#include "status/spin_lock.h"

class QuillmuxInstanceConfig;

// One audio-loss event: the output jumped over a gap in the stream.
struct LossRecord {
    int32_t sequence = 0;   // events started before this one
    int64_t startedAt = 0;  // wall clock, 100 ns since 1970
    uint64_t from = 0;      // where the output should have continued
    uint64_t to = 0;        // where it did continue
    int32_t late = 0;       // packets of the gap that arrived too late
    int32_t recoveredLate = 0; // rebuilt from redundancy packets, but too late
    int32_t missing = 0;    // packets of the gap still missing
    bool cpuLoadHigh = false;
    float silenceMs = 0.0f; // silence played for this gap

    bool empty() const { return from == 0 && to == 0; }
    // [from, to] inclusive, wrapping at 2^64 when from > to; `slack` widens
    // the end.
    bool holds(uint64_t position, uint64_t slack = 0) const;
};

struct SenderSlot {
    sockaddr_storage address{};
    int64_t lastSeen = 0; // steady clock, ns
    bool active = false;
};

class QuillmuxStatus {
public:
    static constexpr int kLossRecordCount = 10;
    static constexpr int kSenderCount = 10;
    static constexpr uint64_t kPacketSamples = 2040;
    static constexpr int64_t kSenderTimeoutNs = 5'000'000'000;

    // `config` is not owned and must outlive this object.
    explicit QuillmuxStatus(QuillmuxInstanceConfig* config);
    virtual ~QuillmuxStatus() = default;
    QuillmuxStatus(const QuillmuxStatus&) = delete;
    QuillmuxStatus& operator=(const QuillmuxStatus&) = delete;

    // Every datagram: keeps the table of hosts that sent recently.
    virtual void packetReceivedFrom(const sockaddr* address, socklen_t length);
    virtual void bufferLevel(uint64_t /*timestamp*/, uint32_t /*duration*/, bool /*recovered*/, bool /*reset*/) {}
    virtual void noPacketsFor(int64_t /*seconds*/) {}
    virtual void streamBack(int64_t /*seconds*/, int32_t /*undecodable*/) {}
    virtual void wrongStreamVersion(int32_t /*version*/) {}
    virtual void switchingStream() {}
    // Packets arrive that nothing can decode before their stream's next
    // reset packet (true), or that wait is over (false).
    virtual void waitingForReset(bool /*waiting*/) {}
    virtual void outputBufferFull() {}
    virtual void bufferOutOfRange(float /*levelMs*/, float /*capacityMs*/) {}
    // Silence played at `position`: added to the loss event it belongs to.
    virtual void addSilence(float ms, uint64_t position);
    // Starts a loss event for the jump from `from` to `to`.
    virtual void startStatisticsPeriod(uint64_t from, uint64_t to);
    virtual void lateSilence(float /*ms*/) {}
    // Packets first + i*2040 (i = 1..n, n = (end - first) / 2040) are
    // missing: each is counted in the loss event that holds it.
    virtual void packetsExpected(uint64_t first, uint64_t end);
    // A packet of a gap arrived after all: moves it from missing to late.
    virtual void packetResolved(uint64_t timestamp, float ignored, bool recovered);
    virtual void reportLoss(const LossRecord& /*record*/) {}
    virtual void senderAdded(const char* /*addressText*/) {}
    virtual void senderLost(const char* /*addressText*/) {}
    virtual void senderBack(const char* /*addressText*/) {}
    virtual void senderTableFull() {}
    virtual void setCpuLoadHigh(bool high);
    virtual void checkInputLevel(bool outOfRange, float level);
    virtual void setSyncState(const GpsSyncState& state);

    // Copies for tests and diagnostics.
    LossRecord lossRecord(int index) const;
    SenderSlot sender(int index) const { return senders_[index]; }

    // "192.0.2.1" / "2001:db8::1" (port left out), or "IP Family invalid".
    static void addressText(const sockaddr_storage& address, char (&text)[65]);

protected:
    QuillmuxInstanceConfig* instanceConfig;
    bool inputLevelFlagged = false;

private:
    // Index of the first record, in search order, for which `match` holds;
    // -1 if none. Call with lossLock_ held.
    template <class Match>
    int findRecord(Match match) const;

    mutable SpinLock lossLock_;
    std::array<LossRecord, kLossRecordCount> lossRecords_{};
    int nextLossRecord_ = 0;
    int32_t lossSequence_ = 0;
    bool cpuLoadHigh_ = false;
    std::array<SenderSlot, kSenderCount> senders_{}; // network receive thread only
};

class StandaloneQuillmuxStatus : public QuillmuxStatus {
public:
    using QuillmuxStatus::QuillmuxStatus;

    void bufferLevel(uint64_t timestamp, uint32_t duration, bool recovered, bool reset) override;
    void noPacketsFor(int64_t seconds) override;
    void streamBack(int64_t seconds, int32_t undecodable) override;
    void wrongStreamVersion(int32_t version) override;
    void switchingStream() override;
    void waitingForReset(bool waiting) override;
    void outputBufferFull() override;
    void bufferOutOfRange(float levelMs, float capacityMs) override;
    void lateSilence(float ms) override;
    void reportLoss(const LossRecord& record) override;
    void checkInputLevel(bool outOfRange, float level) override;

    // The loss report text (without the time prefix), as shown to the user.
    static int formatLossReport(const LossRecord& record, char* buffer, size_t capacity);

private:
    std::atomic<bool> streamSwitched_{false};
    // While set, packets that arrive do not make the output count as playing.
    std::atomic<bool> waitingForReset_{false};
};
