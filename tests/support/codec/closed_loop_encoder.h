#pragma once
// Test-only closed-loop encoder of stream versions 0 to 3. It keeps a mirror
// of the decoder's per-stream state (a DecodingContext and a codec state of
// its own) and, sample by sample, runs the decoder's own prepare step, picks
// the code whose reconstruction comes closest to the signal, and runs the
// decoder's finish step with it. The packets it makes therefore decode to
// exactly the mirror's planes, bit for bit, and the mirror's samples follow
// the signal as closely as the quantizer allows.
//
// What it proves: the wire format, byte accounting, the per-stream state
// carried across packets and resets, the worker hand-off, the bit budget fed
// with the real packet size, zero-stuffing and the store. What it cannot
// prove: the predictor and quantizer arithmetic itself (it shares it); the
// literal reference analyses in the tests check that.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "codec/payload_format.h"
#include "codec/legacy_decoder.h"
#include "codec/predictive_decoder.h"
#include "stream/decoding_context.h"
#include "stream/packet_record.h"
#include "support/codec/entropy_encoder.h"
#include "support/codec/payload_builder.h"

namespace codec_test {

struct StreamSettings {
    int32_t version = 3;         // 0 to 3
    uint32_t bitrate = 320;      // kbit/s in the reset block
    bool halfRate = false;
    bool twoHalves = false;
    bool noQuad = false;
    bool extended = false;       // version 3 flag bit 6
    bool rateExtension = false;  // version 3: the reset carries floorFactor / budgetBitrate
    int32_t floorFactor = 1;
    uint32_t budgetBitrate = 0;
    uint32_t duration = 2040;    // output samples per packet (k = duration / 5)
    uint32_t sampleRate = 192'000;
    uint32_t codedSampleRate = 38'400;
    int32_t headerLength = 12;   // bytes of the header on the wire (enters the bit budget)
};

// The code whose level lies nearest to `value` (in units of the step) in a
// table: magnitudes up to the knee are the integers themselves.
template <class T>
int32_t nearestCode(const codec::LevelTable<T>& table, double value, int32_t maxMagnitude)
{
    if (!(std::fabs(value) < 1e9))
        return 0;
    const double magnitude = std::fabs(value);
    int32_t best = 0;
    if (magnitude <= table.knee + 0.5) {
        best = static_cast<int32_t>(std::lround(magnitude));
    } else {
        const int32_t count = std::min(table.levelCount, maxMagnitude + 1);
        const T* begin = table.levels;
        const T* it = std::lower_bound(begin + table.knee, begin + count, static_cast<T>(magnitude));
        best = static_cast<int32_t>(it - begin);
        if (best >= count)
            best = count - 1;
        if (best > 0 && std::fabs(static_cast<double>(table.levels[best - 1]) - magnitude)
                            <= std::fabs(static_cast<double>(table.levels[best]) - magnitude))
            --best;
    }
    best = std::min(best, maxMagnitude);
    return value < 0 ? -best : best;
}

template <class T>
class MirrorCodec {
public:
    MirrorCodec() : codec_(std::make_unique<codec::CodecState<T>>()), planes_(codec::kMaxChannelSamples) {}

    DecodingContext& context() { return context_; }
    const codec::SamplePlanes& planes() const { return planes_; }
    codec::CodecState<T>& state() { return *codec_; }

    void reset(const uint8_t* resetBlock, const StreamSettings& s, uint32_t bitrateInForce)
    {
        codec_->resetStreamState(resetBlock + 5, context_);
        context_.streamVersion = s.version; // the bit budget's rule follows the version
        codec::BitrateSettings b;
        b.bitrate = bitrateInForce;
        b.halfRate = s.halfRate;
        if (s.version == 3) {
            b.extendedStream = s.extended;
            b.rateExtension = s.rateExtension;
            b.floorFactor = s.floorFactor;
            b.budgetBitrate = s.budgetBitrate;
        }
        escapeWidth_ = codec::setBitrate(b, context_, *codec_->quantizers[0], *codec_->quantizers[1]);
    }
    uint32_t escapeWidth() const { return escapeWidth_; }

    // Picks and applies the codes of one block for the signals; returns
    // A, B and C codes and the block's sum of squares.
    struct Block {
        std::vector<int32_t> a, b, c;
        float energy = 0.0f;
    };
    Block encodeBlock(const float* a, const float* b, const float* c, uint32_t k, const StreamSettings& s)
    {
        Block block;
        block.a.resize(k);
        block.b.resize(k);
        block.c.resize(k);
        auto& cs = *codec_;
        float sumA = 0.0f;
        float sumB = 0.0f;
        auto chA = cs.mainChannel(0, context_);
        auto chB = cs.mainChannel(1, context_);
        const int32_t maxA = maxMagnitude(chA);
        for (uint32_t i = 0; i < k; ++i) {
            const auto plan = codec::prepareMainSample(chA);
            const int32_t q = nearestCode(tableOf(chA), (a[i] - static_cast<double>(plan.prediction)) / plan.step, maxA);
            block.a[i] = q;
            codec::finishMainSample(chA, plan, q, cs.stepA[i], planes_.plane(0)[i], sumA);
        }
        const int32_t maxB = maxMagnitude(chB);
        for (uint32_t i = 0; i < k; ++i) {
            const auto plan = codec::prepareMainSample(chB);
            int32_t q;
            if (s.halfRate && s.version != 0)
                q = s.twoHalves ? codec::addCodes(block.a[i], block.a[i]) : block.a[i];
            else {
                q = nearestCode(tableOf(chB), (b[i] - static_cast<double>(plan.prediction)) / plan.step, maxB);
                if (s.twoHalves) // the difference block must stay within the escape width
                    q = std::clamp(q, block.a[i] - maxB, block.a[i] + maxB);
            }
            block.b[i] = q;
            codec::finishMainSample(chB, plan, q, cs.stepB[i], planes_.plane(1)[i], sumB);
        }
        cs.blockFilters[0].filterBlockIir(planes_.plane(0), k);
        cs.blockFilters[1].filterBlockIir(planes_.plane(1), k);
        auto quad = cs.quadChannel(context_);
        for (uint32_t i = 0; i < k; ++i) {
            const auto plan = codec::prepareQuadSample(quad, cs.stepA[i], cs.stepB[i]);
            planes_.plane(3)[i] = static_cast<float>(cs.stepA[i]);
            planes_.plane(4)[i] = static_cast<float>(cs.stepB[i]);
            const int32_t q =
                s.noQuad ? 0 : nearestCode(quad.quantizer.tables[0], (c[i] - static_cast<double>(plan.prediction)) / plan.step, 31);
            block.c[i] = q;
            codec::finishQuadSample(quad, plan, q, planes_.plane(2)[i]);
        }
        block.energy = sumA + sumB;
        return block;
    }

    void trackBitBudget(const codec::BlockBudget& budget)
    {
        codec::trackBitBudget(budget, context_, *codec_->quantizers[0], *codec_->quantizers[1]);
    }

    std::vector<uint8_t> encodeEntropy(const std::vector<int32_t>& codes, bool /*quad*/, int32_t version, std::mt19937& rng)
    {
        const uint32_t rate = context_.halfRate ? 2 * context_.bitrate : context_.bitrate;
        const auto basis = static_cast<int32_t>(rate);
        const BlockLayoutV1 layout = chooseLayoutV1(codes, static_cast<uint32_t>(version), basis, escapeWidth_, rng, 0.0);
        auto bytes = encodeBlockV1(codes, static_cast<uint32_t>(version), basis, escapeWidth_, layout);
        if (!bytes)
            throw std::runtime_error("a block the test encoder cannot code");
        return *bytes;
    }

private:
    static const codec::LevelTable<T>& tableOf(const codec::MainChannel<T>& ch)
    {
        return ch.quantizer.tables[static_cast<size_t>(ch.state.tableIndex)];
    }
    static int32_t maxMagnitude(const codec::MainChannel<T>& ch) { return tableOf(ch).levelCount - 1; }

    DecodingContext context_;
    std::unique_ptr<codec::CodecState<T>> codec_;
    codec::SamplePlanes planes_;
    uint32_t escapeWidth_ = 0;
};


// The code whose version-0 level lies nearest to `value` (in steps).
inline int32_t nearestLegacyCode(const codec::LegacyLevelTable& table, double value, int32_t maxMagnitude)
{
    if (!(std::fabs(value) < 1e9))
        return 0;
    const double magnitude = std::fabs(value);
    const int32_t count = std::min(table.levelCount, maxMagnitude + 1);
    const double* it = std::lower_bound(table.levels, table.levels + count, magnitude);
    auto best = static_cast<int32_t>(it - table.levels);
    if (best >= count)
        best = count - 1;
    if (best > 0 && std::fabs(table.levels[best - 1] - magnitude) <= std::fabs(table.levels[best] - magnitude))
        --best;
    return value < 0 ? -best : best;
}

// The mirror of a version-0 stream.
class LegacyMirror {
public:
    LegacyMirror() : codec_(std::make_unique<codec::LegacyCodecState>()), planes_(codec::kMaxChannelSamples) {}

    DecodingContext& context() { return context_; }
    const codec::SamplePlanes& planes() const { return planes_; }

    void reset(const uint8_t* resetBlock, const StreamSettings&, uint32_t bitrateInForce)
    {
        codec::LegacyCodecState::resetStreamState(resetBlock + 5, context_);
        context_.streamVersion = 0;
        range_ = codec_->setBitrate(bitrateInForce, context_);
    }

    struct Block {
        std::vector<int32_t> a, b, c;
        float energy = 0.0f;
    };
    Block encodeBlock(const float* a, const float* b, const float* c, uint32_t k, const StreamSettings& s)
    {
        Block block;
        block.a.resize(k);
        block.b.resize(k);
        block.c.resize(k);
        auto& cs = *codec_;
        float sumA = 0.0f, sumB = 0.0f;
        auto chA = cs.channel(0, context_);
        auto chB = cs.channel(1, context_);
        const int32_t maxMagnitude = cs.quantizers[0]->table.levelCount - 1;
        for (uint32_t i = 0; i < k; ++i) {
            const auto plan = codec::prepareLegacySample(chA, context_.bitrate);
            const int32_t q = nearestLegacyCode(chA.quantizer.table, (a[i] - plan.prediction) / plan.step, maxMagnitude);
            block.a[i] = q;
            codec::finishLegacySample(chA, plan, q, cs.stepA[i], planes_.plane(0)[i], sumA);
        }
        for (uint32_t i = 0; i < k; ++i) {
            const auto plan = codec::prepareLegacySample(chB, context_.bitrate);
            int32_t q = nearestLegacyCode(chB.quantizer.table, (b[i] - plan.prediction) / plan.step, maxMagnitude);
            if (s.twoHalves)
                q = std::clamp(q, block.a[i] - maxMagnitude, block.a[i] + maxMagnitude);
            block.b[i] = q;
            codec::finishLegacySample(chB, plan, q, cs.stepB[i], planes_.plane(1)[i], sumB);
        }
        auto& historyC = context_.doubleHistories[2];
        for (uint32_t i = 0; i < k; ++i) {
            const auto plan = codec::prepareLegacyQuadSample(cs.predictorC, historyC, cs.stepA[i], cs.stepB[i]);
            const int32_t q = s.noQuad ? 0 : nearestLegacyCode(cs.quantizerC.table, (c[i] - plan.prediction) / plan.step,
                                                               cs.quantizerC.table.levelCount - 1);
            block.c[i] = q;
            codec::finishLegacyQuadSample(cs.quantizerC, historyC, plan, q, planes_.plane(2)[i]);
            planes_.plane(3)[i] = 0.0f;
            planes_.plane(4)[i] = 0.0f;
        }
        block.energy = sumA + sumB;
        return block;
    }

    void trackBitBudget(const codec::BlockBudget& budget) { codec::trackLegacyBitBudget(budget, context_); }

    std::vector<uint8_t> encodeEntropy(const std::vector<int32_t>& codes, bool quad, int32_t, std::mt19937& rng)
    {
        // Histogram of the magnitudes 0 .. min(15, M), weights 0 to 15.
        const int32_t entries = std::min<int32_t>(16, range_.maxDirect + 1);
        std::vector<uint64_t> counts(static_cast<size_t>(entries), 0);
        for (int32_t v : codes) {
            const uint32_t m = codec::codeMagnitude(v);
            if (m < static_cast<uint32_t>(entries))
                ++counts[m];
        }
        const uint64_t largest = std::max<uint64_t>(1, *std::max_element(counts.begin(), counts.end()));
        std::vector<uint32_t> histogram(counts.size());
        for (size_t i = 0; i < counts.size(); ++i)
            histogram[i] = static_cast<uint32_t>((counts[i] * 15 + largest - 1) / largest) ^ (rng() % 2 && counts[i] == 0);
        EncoderOptionsV0 options;
        options.quad = quad;
        auto bytes = encodeBlockV0(codes, range_.maxDirect, static_cast<uint32_t>(range_.rawBits), histogram, options);
        if (!bytes)
            throw std::runtime_error("a version-0 block the test encoder cannot code");
        return *bytes;
    }

private:
    DecodingContext context_;
    std::unique_ptr<codec::LegacyCodecState> codec_;
    codec::SamplePlanes planes_;
    codec::LegacyEscapeRange range_;
};

// Makes packets of one stream from three signals.
// What a sender puts into a packet besides the audio: the pilot phase at the
// block's end (fraction of a cycle times 65,535) and the RDS bits that end
// within the block with the bit clock's phase at its end (times 65,536).
struct PacketExtras {
    uint16_t pilotPhase = 0;
    uint16_t rdsBitPhase = 0;
    bool rdsPhaseFlag6 = false; // a half bit added to the bit delay
    std::vector<bool> rdsBits;
};

class ClosedLoopEncoder {
public:
    // Supplies the extras of each packet from (timestamp, duration); without
    // it they are random.
    std::function<PacketExtras(uint64_t, uint32_t)> extras;

    static constexpr int32_t kHeaderLength = 12;

    explicit ClosedLoopEncoder(StreamSettings settings, uint32_t seed = 1)
        : settings_(settings), rng_(seed)
    {
        if (settings.version == 0)
            legacyMirror_ = std::make_unique<LegacyMirror>();
        else if (settings.version == 3)
            floatMirror_ = std::make_unique<MirrorCodec<float>>();
        else
            doubleMirror_ = std::make_unique<MirrorCodec<double>>();
    }

    StreamSettings& settings() { return settings_; }
    uint32_t samplesPerPacket() const { return settings_.duration / upsampling(); }
    uint32_t upsampling() const { return settings_.sampleRate / settings_.codedSampleRate; }

    // The next packet for k = samplesPerPacket() samples of each signal. A
    // reset packet seeds the stream from the mirror's own recent samples.
    std::unique_ptr<PacketRecord> encode(const float* a, const float* b, const float* c, bool reset)
    {
        auto packet = std::make_unique<PacketRecord>();
        const StreamSettings& s = settings_;
        packet->version = s.version;
        packet->headerLength = s.headerLength;
        packet->timestamp = timestamp_;
        packet->duration = static_cast<int32_t>(s.duration);
        packet->reset = reset;
        packet->twoHalves = s.twoHalves;
        packet->noQuad = s.noQuad;
        packet->pilotOn = true;
        if (reset) {
            makeResetBlock(packet->resetBlock, a, b);
            packet->rateExtension = s.rateExtension;
            packet->floorFactor = s.rateExtension ? s.floorFactor : 1;
            packet->budgetBitrate = s.rateExtension ? s.budgetBitrate : 0;
            if (s.bitrate != 0)
                bitrateInForce_ = std::min(s.bitrate, s.version == 3 ? 1000u : 576u);
            if (legacyMirror_)
                legacyMirror_->reset(packet->resetBlock, s, bitrateInForce_);
            else if (floatMirror_)
                floatMirror_->reset(packet->resetBlock, s, bitrateInForce_);
            else
                doubleMirror_->reset(packet->resetBlock, s, bitrateInForce_);
        }
        const uint32_t k = samplesPerPacket();
        std::vector<uint8_t> payload = legacyMirror_ ? encodeWith(*legacyMirror_, a, b, c, k, *packet)
            : floatMirror_                           ? encodeWith(*floatMirror_, a, b, c, k, *packet)
                                                     : encodeWith(*doubleMirror_, a, b, c, k, *packet);
        std::memcpy(packet->payload, payload.data(), payload.size());
        packet->payloadLength = static_cast<int32_t>(payload.size());
        lastPayloadSize_ = payload.size();
        timestamp_ = timestamp_.plus(s.duration);
        return packet;
    }

    // The mirror's planes of the last block (k samples each, not stuffed).
    const codec::SamplePlanes& mirrorPlanes() const
    {
        return legacyMirror_ ? legacyMirror_->planes() : floatMirror_ ? floatMirror_->planes() : doubleMirror_->planes();
    }
    DecodingContext& mirrorContext()
    {
        return legacyMirror_ ? legacyMirror_->context() : floatMirror_ ? floatMirror_->context() : doubleMirror_->context();
    }
    Timestamp nextTimestamp() const { return timestamp_; }
    void setTimestamp(Timestamp t) { timestamp_ = t; }
    size_t lastPayloadSize() const { return lastPayloadSize_; }

private:
    static uint8_t sampleByte(float x)
    {
        const long v = std::lround(static_cast<double>(x) * 128.0) + 128;
        return static_cast<uint8_t>(std::clamp(v, 0L, 255L));
    }

    void makeResetBlock(uint8_t* block, const float* a, const float* b)
    {
        std::memset(block, 0, TRP::kResetBlockSize);
        const StreamSettings& s = settings_;
        block[0] = 200; // pilot gain code
        block[1] = 100; // RDS gain code
        block[2] = static_cast<uint8_t>(s.bitrate >> 8);
        block[3] = static_cast<uint8_t>(s.bitrate);
        block[4] = static_cast<uint8_t>((s.extended ? 0x40 : 0) | (s.rateExtension ? 0x20 : 0) | (s.halfRate ? 0x08 : 0));
        // The seed history: the signal just before the block (its first
        // sample repeated, which a real sender would have had).
        const float* signals[2] = {a, b};
        for (int j = 0; j < 2; ++j) {
            uint8_t* record = block + 5 + 18 * j;
            for (int i = 0; i < 16; ++i)
                record[i] = sampleByte(signals[j][0] * static_cast<float>(i) / 16.0f);
            record[16] = 60; // energy seed
            record[17] = 90; // step-factor seed
        }
        if (s.version == 3 && s.extended) // the compact form on the wire: history bytes 12..15 are not sent
            for (int j = 0; j < 2; ++j)
                std::memset(block + 5 + 18 * j + 12, 0, 4);
    }

    template <class Mirror>
    std::vector<uint8_t> encodeWith(Mirror& mirror, const float* a, const float* b, const float* c, uint32_t k,
                                    const PacketRecord& packet)
    {
        const StreamSettings& s = settings_;
        auto block = mirror.encodeBlock(a, b, c, k, s);
        const auto layout = codec::mainBlockLayout(s.version, s.halfRate, s.twoHalves);

        PayloadSections sections;
        if (extras) {
            const PacketExtras e = extras(packet.timestamp.value(), s.duration);
            sections.pilotPhase = e.pilotPhase;
            sections.rds = encodeRdsSection(false, e.rdsPhaseFlag6, e.rdsBitPhase, e.rdsBits);
        } else {
            sections.pilotPhase = static_cast<uint16_t>(rng_());
            std::vector<bool> rdsBits(rng_() % 40);
            for (size_t i = 0; i < rdsBits.size(); ++i)
                rdsBits[i] = (rng_() & 1) != 0;
            sections.rds = encodeRdsSection(false, true, static_cast<uint16_t>(rng_()), rdsBits);
        }
        for (const auto& codes : mainBlockCodes(layout, block.a, block.b))
            sections.mainBlocks.push_back(mirror.encodeEntropy(codes, false, s.version, rng_));
        if (!s.noQuad)
            sections.quadBlock = mirror.encodeEntropy(block.c, true, s.version, rng_);
        std::vector<uint8_t> payload = assemblePayload(sections);

        codec::BlockBudget budget;
        const uint32_t m = upsampling() * k;
        budget.blockMicroseconds = uint64_t{m} * 1'000'000u / s.sampleRate;
        budget.packetBytes = static_cast<uint32_t>(payload.size()) + static_cast<uint32_t>(packet.headerLength);
        budget.codeCount = 2 * k;
        budget.sumOfSquares = block.energy;
        budget.summedSamples = 2 * k;
        mirror.trackBitBudget(budget);
        return payload;
    }

    StreamSettings settings_;
    std::mt19937 rng_;
    std::unique_ptr<MirrorCodec<float>> floatMirror_;
    std::unique_ptr<MirrorCodec<double>> doubleMirror_;
    std::unique_ptr<LegacyMirror> legacyMirror_;
    Timestamp timestamp_{1'000'000};
    uint32_t bitrateInForce_ = 0;
    size_t lastPayloadSize_ = 0;
};

} // namespace codec_test
