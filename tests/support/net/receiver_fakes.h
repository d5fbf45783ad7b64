#pragma once
// Stand-ins for the two sides of the receiver: a packet decoder that records
// what it is handed (and advances contexts like the codec does), a playout
// side with a switchable output buffer, and a status object that records
// the calls the intake makes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/quillmux_receiver.h"
#include "platform/clock.h"
#include "status/quillmux_status.h"

namespace nettest {

// The order of the fakes' decodes and moves: within one datagram's handling
// the steady clock stands still, and a move throws away the decodes made
// before it, not those after.
inline std::atomic<uint64_t> fakeEventOrder{0};

struct DecodedPacket {
    uint64_t timestamp = 0;
    bool reset = false;
    bool recovered = false;
    int32_t port = 0;
    std::vector<uint8_t> payload;
    int32_t context = -1; // index of the context in the receiver's pool
    int64_t arrivalTime = 0;
    int64_t decodedAtNs = 0; // the steady clock when it decoded
    uint64_t order = 0;      // fakeEventOrder then
};

// Advances every context by the packet's duration; a packet whose
// timestamp is in `failing`, whose first payload byte is `badFirstByte` or
// whose payload is shorter than `minPayload` fails (as forged or cut-short
// copies do): the context latches its error and stays put. One whose first
// byte is `refusedFirstByte` parses but decodes to samples that are not
// numbers (the stream's own audio cannot be decoded). Where `decodable` is
// set, a packet it refuses fails too (the codec's answer to a forger's
// random payload), and trying one (a held stream's proof) answers by it.
class RecordingDecoder : public PacketDecoder {
public:
    void processResetPacket(const PacketRecord& record, DecodingContext& context) override
    {
        context.streamVersion = record.version;
        context.errorLatched = false;
        take(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodingContext& context) override
    {
        if (context.errorLatched)
            return;
        take(record, context);
    }
    uint32_t tryStream(const PacketRecord* const* packets, uint32_t count, DecodingContext& /*context*/) override
    {
        uint32_t decoding = 0;
        for (; decoding < count; ++decoding) {
            ++tries;
            if (decodable && !decodable(*packets[decoding]))
                break;
        }
        return decoding;
    }

    std::vector<DecodedPacket> decoded() const
    {
        std::lock_guard lock(mutex_);
        return decoded_;
    }
    size_t count() const
    {
        std::lock_guard lock(mutex_);
        return decoded_.size();
    }

    // Which context index belongs to a context (set by the test).
    const DecodingContext* pool = nullptr;
    std::set<uint64_t> failing; // set before the receiver runs
    int badFirstByte = -1;
    int refusedFirstByte = -1;
    int32_t minPayload = 0;
    std::function<bool(const PacketRecord&)> decodable; // set before the receiver runs
    // Packets `decodable` refused when handed on to decoding (not tried):
    // as the stream's own, and as doubtful copies (PacketRecord::doubtful,
    // whose failure the codec does not report).
    std::atomic<size_t> refused{0};
    std::atomic<size_t> quietlyRefused{0};
    std::atomic<size_t> tries{0};

private:
    void take(const PacketRecord& record, DecodingContext& context)
    {
        if (record.payloadLength > 0 && record.payload[0] == refusedFirstByte) {
            context.errorLatched = true;
            context.audioUndecodable = true;
            return;
        }
        if (decodable && !decodable(record)) {
            ++(record.doubtful ? quietlyRefused : refused);
            context.errorLatched = true;
            return;
        }
        if (failing.count(record.timestamp.value()) != 0 || record.payloadLength < minPayload
            || (record.payloadLength > 0 && record.payload[0] == badFirstByte)) {
            context.errorLatched = true;
            return;
        }
        DecodedPacket packet{record.timestamp.value(), record.reset, record.recovered, record.port,
                             std::vector<uint8_t>(record.payload, record.payload + record.payloadLength),
                             pool != nullptr ? static_cast<int32_t>(&context - pool) : -1, record.arrivalTime,
                             platform::steadyNowNs(), ++fakeEventOrder};
        context.expectedTimestamp = record.timestamp.plus(static_cast<uint64_t>(record.duration));
        std::lock_guard lock(mutex_);
        decoded_.push_back(std::move(packet));
    }

    mutable std::mutex mutex_;
    std::vector<DecodedPacket> decoded_;
};

class FakePlayout : public PlayoutSide {
public:
    bool hasBufferedOutput() const override { return buffered.load(); }
    void blocksDecoded() override { ++wakeUps; }
    void streamReset(const DecodingContext& /*context*/) override { ++resets; }
    void streamMoved(Timestamp timestamp) override
    {
        std::lock_guard lock(mutex);
        moves.push_back(timestamp.value());
        movedAt.push_back({platform::steadyNowNs(), current.load(), ++fakeEventOrder});
        current.store(timestamp.value());
    }
    void decodingStopped() override { ++stops; }
    Timestamp currentTimestamp() const override { return Timestamp(current.load()); }

    std::atomic<bool> buffered{false};
    std::atomic<int> wakeUps{0};
    std::atomic<int> stops{0};
    std::atomic<int> resets{0}; // reset packets that set the player up
    std::atomic<uint64_t> current{0}; // the worker's position, set by the test
    std::mutex mutex;
    std::vector<uint64_t> moves;
    // When each move came (the steady clock), and the position it left.
    struct Moved {
        int64_t atNs = 0;
        uint64_t from = 0;
        uint64_t order = 0; // fakeEventOrder then
    };
    std::vector<Moved> movedAt;
};

class SpyStatus : public QuillmuxStatus {
public:
    using QuillmuxStatus::QuillmuxStatus;
    void noPacketsFor(int64_t seconds) override { calls.push_back("noPacketsFor " + std::to_string(seconds)); }
    void streamBack(int64_t seconds, int32_t useless) override
    {
        calls.push_back("streamBack " + std::to_string(seconds) + " " + std::to_string(useless));
    }
    void switchingStream() override { calls.push_back("switchingStream"); }
    void waitingForReset(bool waiting) override { calls.push_back(waiting ? "waitingForReset" : "resetCame"); }
    void packetsExpected(uint64_t first, uint64_t end) override
    {
        calls.push_back("packetsExpected " + std::to_string(first) + " " + std::to_string(end));
    }
    void packetResolved(uint64_t timestamp, float msLate, bool recovered) override
    {
        calls.push_back("packetResolved " + std::to_string(timestamp) + " " + std::to_string(msLate) + " " +
                        (recovered ? "recovered" : "received"));
    }
    void bufferLevel(uint64_t, uint32_t, bool recovered, bool) override { recoveredLevels += recovered ? 1 : 0; }

    std::vector<std::string> calls; // single-threaded tests only
    int recoveredLevels = 0;
};

} // namespace nettest
