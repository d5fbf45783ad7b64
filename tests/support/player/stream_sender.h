#pragma once
// A sender for end-to-end playout tests: the closed-loop test encoder fed
// with a stereo test signal (left 0.4 at 1 kHz, right 0.3 at 3 kHz, no
// quadrature component), the pilot phase an encoder locked to its 19 kHz
// pilot would send, and a pseudo-random RDS bit stream on the 1187.5 bit/s
// clock; each packet comes out as the datagram a sender puts on the wire.
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "support/codec/closed_loop_encoder.h"
#include "support/net/packet_builder.h"

namespace playertest {

class StreamSender {
public:
    static constexpr double kRate = 192000.0;
    static constexpr double kBitSamples = 192000.0 / 1187.5;
    static constexpr double kPilotOffset = 0.3; // pilot cycles at timestamp 0
    static constexpr uint8_t kPilotGainCode = 200; // the encoder's reset block

    // The header carries the block gain (1.0): 10 bytes for version 3, 15
    // with the GPS time stamp's two extra values.
    static constexpr int32_t kHeaderLength = 10;
    static constexpr int32_t kStampedHeaderLength = 15;

    explicit StreamSender(codec_test::StreamSettings settings, uint64_t start = 1'000'000)
        : encoder_(withHeader(settings)), settings_(withHeader(settings))
    {
        std::mt19937 random(7);
        for (int i = 0; i < 4000; ++i)
            rdsBits_.push_back((random() & 1) != 0);
        encoder_.setTimestamp(Timestamp(start));
        encoder_.extras = [this](uint64_t timestamp, uint32_t duration) { return extras(timestamp, duration); };
    }

    // The pilot level the receiver takes from the reset packet.
    static float pilotLevel() { return static_cast<float>(kPilotGainCode) / 255.0f * 0.18f; }
    // Pilot phase (cycles, not reduced) of the stream at a timestamp.
    static double pilotCycles(uint64_t timestamp) { return 19000.0 * static_cast<double>(timestamp) / kRate + kPilotOffset; }
    bool rdsBit(uint64_t k) const { return rdsBits_[k % rdsBits_.size()]; }

    static double left(double t) { return 0.4 * std::sin(2.0 * 3.14159265358979323846 * 1000.0 * t); }
    static double right(double t) { return 0.3 * std::sin(2.0 * 3.14159265358979323846 * 3000.0 * t); }

    // The left channel's tone (left() at 1 kHz); another frequency tells
    // one stream from another in a recording.
    double leftHz = 1000.0;

    // Every this many packets a reset packet, as an encoder sends them so a
    // receiver that lost packets can start decoding again; 0: only the first.
    int resetInterval = 0;
    // Multiplies both tone frequencies: another programme (1.5 gives 1.5 and
    // 4.5 kHz) that a recording tells apart from the default one.
    double toneScale = 1.0;

    // GPS time as an encoder locked to GPS stamps it: GPS second
    // `firstSecond` (of day) began at stream position `firstSecondAt`, and
    // every second lasts kRate samples. The packet in which a second begins
    // carries that second and the samples from its first sample to the
    // second's start (20 bits over 0 to 65,536 samples).
    struct GpsTime {
        double firstSecondAt = 0.0;
        uint32_t firstSecond = 0;
    };
    std::optional<GpsTime> gpsTime;

    // The next packet as wire bytes; the first one is a reset packet.
    std::vector<uint8_t> next()
    {
        const uint32_t k = encoder_.samplesPerPacket();
        const uint32_t stuffing = encoder_.upsampling();
        const uint64_t timestamp = encoder_.nextTimestamp().value();
        a_.resize(k);
        b_.resize(k);
        c_.assign(k, 0.0f);
        for (uint32_t j = 0; j < k; ++j) {
            const double t = static_cast<double>(timestamp + uint64_t{j} * stuffing) / kRate;
            const double scaled = t * toneScale;
            a_[j] = static_cast<float>(leftHz == 1000.0 ? left(scaled)
                                                        : 0.4 * std::sin(2.0 * 3.14159265358979323846 * leftHz * scaled));
            b_[j] = static_cast<float>(right(scaled));
        }
        const bool reset = packets_ == 0 || (resetInterval > 0 && packets_ % static_cast<uint64_t>(resetInterval) == 0);
        ++packets_;
        nettest::HeaderFields fields;
        stampGpsSecond(timestamp, fields);
        // The header's length enters the decoder's bit budget: the
        // encoder's mirror must count the same bytes.
        encoder_.settings().headerLength = fields.hasExtras ? kStampedHeaderLength : kHeaderLength;
        auto packet = encoder_.encode(a_.data(), b_.data(), c_.data(), reset);
        fields.version = static_cast<uint8_t>(settings_.version);
        fields.reset = reset;
        fields.twoHalves = settings_.twoHalves;
        fields.noQuad = settings_.noQuad;
        fields.pilotOn = true;
        fields.hasGain = true;
        fields.gainCode = 2047;
        fields.timestamp = static_cast<uint32_t>(timestamp);
        fields.duration = static_cast<uint16_t>(settings_.duration);
        nettest::ResetFields resetFields;
        if (reset) {
            std::copy(packet->resetBlock, packet->resetBlock + resetFields.block.size(), resetFields.block.begin());
            resetFields.compact = settings_.extended;
        }
        const nettest::Bytes payload(packet->payload, packet->payload + packet->payloadLength);
        return nettest::buildPacket(fields, payload, resetFields);
    }

    uint64_t nextTimestamp() const { return encoder_.nextTimestamp().value(); }

private:
    static codec_test::StreamSettings withHeader(codec_test::StreamSettings settings)
    {
        settings.headerLength = kHeaderLength;
        return settings;
    }

    void stampGpsSecond(uint64_t timestamp, nettest::HeaderFields& fields) const
    {
        if (!gpsTime)
            return;
        const double since = static_cast<double>(timestamp) - gpsTime->firstSecondAt;
        const double second = std::ceil(since / kRate);
        const double offset = second * kRate - since;
        if (second < 0.0 || offset >= static_cast<double>(settings_.duration))
            return;
        fields.hasExtras = true;
        fields.extra17 = static_cast<uint32_t>((gpsTime->firstSecond + static_cast<uint64_t>(second)) % 86400);
        fields.extra20 = static_cast<uint32_t>(std::lround(offset / 65536.0 * 1048575.0));
    }

    codec_test::PacketExtras extras(uint64_t timestamp, uint32_t duration)
    {
        codec_test::PacketExtras e;
        const uint64_t end = static_cast<uint32_t>(timestamp + duration);
        const double cycles = pilotCycles(end);
        e.pilotPhase = static_cast<uint16_t>(std::lround((cycles - std::floor(cycles)) * 65535.0) % 65536);
        // The bits that end within the block, and the bit clock's phase at its end.
        const double endBits = static_cast<double>(timestamp + duration) / kBitSamples;
        const auto lastBit = static_cast<uint64_t>(std::floor(endBits));
        if (nextBit_ == 0)
            nextBit_ = static_cast<uint64_t>(std::floor(static_cast<double>(timestamp) / kBitSamples));
        for (uint64_t bit = nextBit_; bit < lastBit; ++bit)
            e.rdsBits.push_back(rdsBit(bit));
        nextBit_ = lastBit;
        e.rdsBitPhase = static_cast<uint16_t>(std::floor((endBits - std::floor(endBits)) * 65536.0));
        // The receiver counts a phase of a half bit or more as a half bit
        // less; the flag adds it back, so the delay is the phase itself.
        e.rdsPhaseFlag6 = e.rdsBitPhase >= 32768;
        return e;
    }

    codec_test::ClosedLoopEncoder encoder_;
    codec_test::StreamSettings settings_;
    std::vector<bool> rdsBits_;
    std::vector<float> a_, b_, c_;
    uint64_t nextBit_ = 0;
    uint64_t packets_ = 0;
};

// The RDS bits a receiver recovers from a played stretch `x` whose first
// sample carries stream timestamp `start`: the composite times sin 3θ at the
// stream's own pilot phase, summed over each half bit; a biphase bit is the
// sign of first half minus second half. Returns how many differ from what
// the sender sent; `compared` is set to how many bits were compared.
inline size_t wrongRdsBits(const std::vector<double>& x, uint64_t start, const StreamSender& sender, size_t& compared)
{
    constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
    const double T = StreamSender::kBitSamples;
    const auto firstBit = static_cast<uint64_t>(std::ceil(static_cast<double>(start) / T)) + 2;
    const auto lastBit = static_cast<uint64_t>(static_cast<double>(start + x.size()) / T) - 2;
    size_t wrong = 0;
    compared = 0;
    for (uint64_t k = firstBit; k < lastBit; ++k) {
        double halves[2] = {0.0, 0.0};
        for (int h = 0; h < 2; ++h) {
            const auto from = static_cast<uint64_t>(std::llround((static_cast<double>(k) + 0.5 * h) * T));
            const auto to = static_cast<uint64_t>(std::llround((static_cast<double>(k) + 0.5 * (h + 1)) * T));
            for (uint64_t n = from; n < to; ++n) {
                const double cycles = 3.0 * StreamSender::pilotCycles(n);
                halves[h] += x[n - start] * std::sin(kTwoPi * (cycles - std::floor(cycles)));
            }
        }
        wrong += ((halves[0] - halves[1]) > 0) != sender.rdsBit(k);
        ++compared;
    }
    return wrong;
}

} // namespace playertest

