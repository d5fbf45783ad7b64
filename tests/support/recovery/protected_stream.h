#pragma once
// Test-side protected stream: normal packets of one stream with their
// redundancy blocks, encoded by the independent reference code, and
// recorders for what packet recovery reports and hands on.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "status/packet_reporter.h"
#include "recovery/redundancy_decoder.h"

namespace recovery::test {

using Bytes = std::vector<std::uint8_t>;

// One redundancy block: k normal packets at start + i * duration and m
// recovery packets over them (padded to a row size that is a multiple of 8).
struct ProtectedBlock {
    std::uint32_t start = 0;
    std::uint16_t duration = 0;
    std::vector<Bytes> normal;
    std::vector<std::size_t> payloadBytes; // of each normal packet: its tail after the header
    std::vector<Bytes> recovery;
    std::uint32_t rowBytes = 0;

    std::uint32_t timestampOf(int row) const { return start + static_cast<std::uint32_t>(row) * duration; }
};

// Normal packets of version 2 with payloads of varying length (so rows
// carry one and two length bytes), whose bytes follow from `seed`.
// With `firstIsReset` the block's first packet is a reset packet (a stream
// starts with one).
ProtectedBlock makeProtectedBlock(std::uint32_t start, std::uint16_t duration, int k, int m, std::uint32_t seed = 1,
                                  std::size_t basePayload = 300, bool firstIsReset = false);

NormalPacketHeader headerOf(const Bytes& normalPacket);

struct ReportedLine {
    int level = 0;
    std::string text;
};

class RecordingReporter final : public ReportRecorder {
public:
    void line(int level, std::string_view text) override { lines.push_back({level, std::string(text)}); }
    void status(std::int32_t type, std::string_view text) override { statuses.push_back({type, std::string(text)}); }

    // Lines at `level` equal to `text`.
    std::size_t count(int level, std::string_view text) const;
    // Lines that start with `prefix`, any level.
    std::size_t countPrefix(std::string_view prefix) const;
    // Lines above trace level, in order (the ones a user's log file shows).
    std::vector<ReportedLine> notices() const;
    void clear()
    {
        lines.clear();
        statuses.clear();
    }

    std::vector<ReportedLine> lines;
    std::vector<ReportedLine> statuses; // level holds the status type
};

struct HandedPacket {
    Bytes bytes;
    std::int64_t arrivalNs = 0;
    std::int32_t port = 0;
};

class RecordingSink final : public RebuiltPacketSink {
public:
    // As the receiver reads a packet's header.
    bool readStamp(const std::uint8_t* data, std::uint32_t size, std::uint64_t& timestamp,
                   std::uint64_t& duration) const override;
    bool onRebuiltPacket(const std::uint8_t* data, std::uint32_t size, std::int64_t arrivalNs,
                         std::int32_t port) override
    {
        packets.push_back({Bytes(data, data + size), arrivalNs, port});
        if (onEach)
            onEach(packets.back());
        return true;
    }
    bool dueToPlay(std::uint64_t /*timestamp*/, std::int64_t nowNs) const override { return nowNs >= dueAtNs; }

    std::vector<HandedPacket> packets;
    std::function<void(const HandedPacket&)> onEach; // runs inside the hand-over
    // When every place is due to play (the receiver's last moment for a
    // copy that came ahead of the stream): always, unless set.
    std::int64_t dueAtNs = std::numeric_limits<std::int64_t>::min();
};

// A rebuilt packet as the decoder hands it on: the original with its
// length-byte count N in byte 1 bits 3-2 (the receive path ignores them).
Bytes asRebuilt(const Bytes& original, std::uint32_t rowBytes);

} // namespace recovery::test
