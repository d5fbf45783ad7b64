/*
 * Builds blocks of packets with their recovery packets for tests, and gives those tests the means
 * to check what comes out. One seed fixes every length and payload byte, so a block can be made
 * again exactly. Normal packets are built first, because the longest of them sets the row size
 * over which the parity is computed. The remaining functions parse packets, search recorded log
 * lines and derive the form in which a recovered packet is expected.
 */
#include "support/recovery/protected_stream.h"

#include <algorithm>

#include "net/packet_header.h"
#include "support/net/packet_builder.h"
#include "support/recovery/reference_code.h"

namespace recovery::test {

ProtectedBlock makeProtectedBlock(std::uint32_t start, std::uint16_t duration, int k, int m, std::uint32_t seed,
                                  std::size_t basePayload, bool firstIsReset)
{
    ProtectedBlock block;
    block.start = start;
    block.duration = duration;
    std::size_t longest = 0;
    for (int i = 0; i < k; ++i) {
        nettest::HeaderFields fields;
        fields.version = 2;
        // Unsigned arithmetic, so a block that starts near 2^32 wraps to small timestamps.
        fields.timestamp = start + static_cast<std::uint32_t>(i) * duration;
        fields.duration = duration;
        fields.reset = firstIsReset && i == 0;
        // Lengths spread over 0..299 bytes below the longest, so both one
        // and two length bytes occur.
        const std::size_t length = basePayload + (seed * 131 + static_cast<std::size_t>(i) * 277) % 300;
        Bytes payload(length);
        for (std::size_t b = 0; b < length; ++b)
            payload[b] = static_cast<std::uint8_t>(seed * 17 + i * 31 + b * 7);
        block.normal.push_back(nettest::buildPacket(fields, payload));
        block.payloadBytes.push_back(length);
        longest = std::max(longest, block.normal.back().size());
    }
    // Rounds the longest whole packet, header included, up to a multiple of 8, so 301 bytes give
    // rows of 304. The parity needs rows of one length.
    block.rowBytes = static_cast<std::uint32_t>((longest + 7) / 8 * 8);
    std::vector<Row> rows;
    for (const Bytes& packet : block.normal)
        rows.push_back(padNormalPacket(packet, block.rowBytes));
    const std::vector<Row> parity = encodeBlock(rows, m);
    for (int j = 0; j < m; ++j) {
        Bytes packet = nettest::buildRecoveryHeader(3, start, duration, static_cast<std::uint8_t>(j),
                                                    static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m));
        packet.insert(packet.end(), parity[static_cast<std::size_t>(j)].begin(),
                      parity[static_cast<std::size_t>(j)].end());
        block.recovery.push_back(std::move(packet));
    }
    return block;
}

bool RecordingSink::readStamp(const std::uint8_t* data, std::uint32_t size, std::uint64_t& timestamp,
                              std::uint64_t& duration) const
{
    return TRP::readPacketStamp(data, size, timestamp, duration);
}

NormalPacketHeader headerOf(const Bytes& normalPacket)
{
    TRP::Header parsed;
    TRP::decodeHeader(normalPacket.data(), static_cast<std::uint32_t>(normalPacket.size()), parsed);
    // Which copy it is: any hash of its bytes tells copies apart.
    std::uint64_t fingerprint = 1469598103934665603ull;
    // Multiplying after each XOR makes the order of the bytes count; the product wraps modulo
    // 2^64.
    for (const std::uint8_t byte : normalPacket)
        fingerprint = (fingerprint ^ byte) * 1099511628211ull;
    return NormalPacketHeader{parsed.timestamp, parsed.duration, parsed.paddingSize, fingerprint};
}

std::size_t RecordingReporter::count(int level, std::string_view text) const
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const ReportedLine& line) {
        return line.level == level && line.text == text;
    }));
}

std::size_t RecordingReporter::countPrefix(std::string_view prefix) const
{
    // The level is ignored here, unlike in count(). A line shorter than the prefix does not match,
    // and an empty prefix matches every line.
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const ReportedLine& line) {
        return std::string_view(line.text).substr(0, prefix.size()) == prefix;
    }));
}

std::vector<ReportedLine> RecordingReporter::notices() const
{
    std::vector<ReportedLine> out;
    for (const ReportedLine& line : lines)
        if (line.level > QuillLogger::kTrace)
            out.push_back(line);
    return out;
}

Bytes asRebuilt(const Bytes& original, std::uint32_t rowBytes)
{
    const Row padded = padNormalPacket(original, rowBytes);
    Bytes rebuilt = original;
    // Parity covers the padded rows, so byte 1 takes its value from there, while the length stays
    // the original one without padding. The packet must hold at least two bytes.
    rebuilt[1] = padded[1];
    return rebuilt;
}

} // namespace recovery::test
