/*
 * Decodes one packet at a time as a transaction: the state shared between streams is saved, the
 * payload is parsed and reconstructed, and on failure the saved state goes back. A reset packet
 * also picks the decoder by stream version (0 legacy, 1 and 2 double, 3 float) and sets bitrate
 * and escape width before its own payload is decoded. Success is read from the context alone: no
 * latched error, and an expectedTimestamp that has moved. Whole runs of packets can be tried the
 * same way, with reporting muted and a second saved copy put back at the end. Stream-wide values
 * change only after a reset packet has decoded outside a try.
 */
#include "codec/block_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/payload_format.h"
#include "status/instance_config.h"

namespace codec {

namespace {

// A decoded block takes R x k output samples: at most 2,048 coded samples per
// channel times a factor of 5 with the default rates; larger factors are
// refused per packet.
constexpr uint32_t kMaxStuffedSamples = 5 * kMaxChannelSamples / 2;

} // namespace

// reporter_ keeps the address of muted_, so setting that one flag silences it at once. The entropy
// decoders and the RDS reader are constructed from reporter_, so it must stay declared ahead of
// them in the class.
QuillmuxBlockDecoder::QuillmuxBlockDecoder(QuillmuxInstanceConfig& config, DecodedAudioStore& store)
    : config_(config),
      store_(store),
      reporter_(&config.packetErrors, &muted_),
      reconstructionPlanes_(kMaxChannelSamples),
      huffmanV0_(reporter_),
      huffmanV1_(reporter_),
      rdsReader_(reporter_)
{
}

QuillmuxBlockDecoder::~QuillmuxBlockDecoder()
{
    // The version decoders were created with a pointer to config_ and with reporter_; they go
    // here, while the members are still alive.
    floatDecoder_.reset();
    doubleDecoder_.reset();
    legacyDecoder_.reset();
}

// A try, for its lifetime: the reporters are muted, and afterwards the
// shared state is put back as it was and a decoder the try built goes (it
// decoded nothing of a stream yet).
class QuillmuxBlockDecoder::Trying {
public:
    // Notes which decoders exist before the try, because processResetPacket may build one and the
    // destructor must tell it from the stream's own.
    explicit Trying(QuillmuxBlockDecoder& decoder)
        : decoder_(decoder),
          hadDouble_(decoder.doubleDecoder_ != nullptr),
          hadFloat_(decoder.floatDecoder_ != nullptr),
          hadLegacy_(decoder.legacyDecoder_ != nullptr)
    {
        // Saved into triedFrom_, not saved_: each packet of the try overwrites saved_ with its own
        // starting point, so the state from before the first packet would be lost there.
        decoder_.saveSharedState(decoder_.triedFrom_);
        decoder_.trying_ = true;
        decoder_.muted_ = true;
    }
    ~Trying()
    {
        // Decoders built by the try go before the restore. saveSharedState filled no entries for a
        // decoder that was absent, so restoring into one would write values that were never its
        // own.
        if (!hadDouble_)
            decoder_.doubleDecoder_.reset();
        if (!hadFloat_)
            decoder_.floatDecoder_.reset();
        if (!hadLegacy_)
            decoder_.legacyDecoder_.reset();
        // The filters go back too, even after a block refused as audioUndecodable: unlike a normal
        // failure, a try may leave no mark on them.
        decoder_.restoreSharedState(decoder_.triedFrom_, true);
        decoder_.trying_ = false;
        // A MutedFor ending inside the try puts the flag back to true, so reporting stays off
        // until this line.
        decoder_.muted_ = false;
    }
    // A copy would restore the shared state a second time, over whatever was decoded in between.
    Trying(const Trying&) = delete;
    Trying& operator=(const Trying&) = delete;

private:
    // Must outlive the try, since the destructor writes through this reference.
    QuillmuxBlockDecoder& decoder_;
    const bool hadDouble_;
    const bool hadFloat_;
    const bool hadLegacy_;
};

// Returns the length of the decodable run from the front: with four packets of which the third
// fails, the result is 2 and the fourth is not looked at. A run that is empty or does not begin
// with a reset packet gives 0 before anything is touched.
uint32_t QuillmuxBlockDecoder::tryStream(const PacketRecord* const* packets, uint32_t count, DecodingContext& context)
{
    if (count == 0 || !packets[0]->reset)
        return 0;
    // Lives until the function returns, so each of the returns below undoes the try.
    const Trying trying(*this);
    // The next four lines give the context what processResetPacket expects: taken, not latched,
    // and waiting for exactly this packet's timestamp.
    context.isFree = false;
    context.errorLatched = false;
    context.audioUndecodable = false;
    context.expectedTimestamp = packets[0]->timestamp;
    processResetPacket(*packets[0], context);
    // The timestamp is checked as well as the latch, so a packet that ends without moving
    // expectedTimestamp also counts as not decoded.
    if (!decoded(context, packets[0]->timestamp))
        return 0;
    uint32_t decoding = 1;
    for (; decoding < count; ++decoding) {
        // (A packet lost on the way leaves a gap: the next decodes after it.)
        const PacketRecord& packet = *packets[decoding];
        // Must be set before decodePacket, which takes its "before" value from here; the check
        // below then compares against this packet's own start, whatever gap came before it.
        context.expectedTimestamp = packet.timestamp;
        decodePacket(packet, context);
        // Leaves the loop before the increment, so the failing packet is not counted.
        if (!decoded(context, packet.timestamp))
            break;
    }
    return decoding;
}

// The latch is set in either case; postStatus only decides whether the user's error list hears of
// it. Once latched, decodeBlock ignores the context's further packets.
void QuillmuxBlockDecoder::fail(DecodingContext& context, bool postStatus)
{
    if (postStatus)
        reporter_.postBitstreamError();
    context.errorLatched = true;
}

// Fills entries only for decoders that exist; the others keep what an earlier save left there. A
// restore is therefore only meaningful for decoders that were already in place at the save.
void QuillmuxBlockDecoder::saveSharedState(SharedState& saved) const
{
    if (doubleDecoder_) {
        auto& state = doubleDecoder_->state();
        for (int j = 0; j < 2; ++j) {
            saved.doubleFilters[j] = state.blockFilters[j];
            saved.doubleFloors[j] = state.quantizers[j]->stepFloor;
        }
    }
    if (floatDecoder_) {
        auto& state = floatDecoder_->state();
        for (int j = 0; j < 2; ++j) {
            saved.floatFilters[j] = state.blockFilters[j];
            saved.floatSteps[j] = state.quantizers[j]->step;
            saved.floatFloors[j] = state.quantizers[j]->stepFloor;
        }
    }
    saved.escapeWidthV1 = huffmanV1_.escapeWidth();
    saved.turnoverPointV0 = huffmanV0_.turnoverPoint();
    saved.escapeWidthV0 = huffmanV0_.escapeWidth();
    // The bitrate stands in for the version 0 level tables themselves, which can be rebuilt from
    // it.
    saved.legacyTableBitrate = legacyTableBitrate_;
}

// Puts back what saveSharedState took. With filters false the output filters stay as the failed
// block left them, while floors, steps, entropy set-up and level tables still return.
void QuillmuxBlockDecoder::restoreSharedState(const SharedState& saved, bool filters)
{
    if (doubleDecoder_) {
        auto& state = doubleDecoder_->state();
        for (int j = 0; j < 2; ++j) {
            if (filters)
                state.blockFilters[j] = saved.doubleFilters[j];
            state.quantizers[j]->stepFloor = saved.doubleFloors[j];
        }
    }
    if (floatDecoder_) {
        auto& state = floatDecoder_->state();
        for (int j = 0; j < 2; ++j) {
            if (filters)
                state.blockFilters[j] = saved.floatFilters[j];
            state.quantizers[j]->step = saved.floatSteps[j];
            state.quantizers[j]->stepFloor = saved.floatFloors[j];
        }
    }
    huffmanV1_.setEscapeWidth(saved.escapeWidthV1);
    huffmanV0_.configure(saved.turnoverPointV0, saved.escapeWidthV0);
    // Rebuilds only when the packet really changed the bitrate. A saved 0 means no tables had been
    // built yet, so there is nothing to go back to.
    if (legacyDecoder_ && saved.legacyTableBitrate != 0 && legacyTableBitrate_ != saved.legacyTableBitrate) {
        auto& state = legacyDecoder_->state();
        LegacyLevelTable* tables[3] = {&state.quantizers[0]->table, &state.quantizers[1]->table, &state.quantizerC.table};
        rebuildLegacyLevelTables(saved.legacyTableBitrate, tables);
        legacyTableBitrate_ = saved.legacyTableBitrate;
    }
}

void QuillmuxBlockDecoder::releaseOtherDecoders(int32_t version)
{
    // Building a decoder releases the others, but only once a packet of the
    // new version has decoded: a junk reset packet of another version must
    // not take the stream's decoder.
    if (version != 0)
        legacyDecoder_.reset();
    // Versions 1 and 2 share the double decoder, so a stream moving between them keeps it along
    // with its state.
    if (version != 1 && version != 2)
        doubleDecoder_.reset();
    if (version != 3)
        floatDecoder_.reset();
}

// Called only after the reset packet has decoded and outside a try. The bitrate comes in already
// limited and, when the packet sent 0, already replaced by the stream's own.
void QuillmuxBlockDecoder::adoptResetValues(const PacketRecord& packet, const DecodingContext& context,
                                            uint32_t bitrate)
{
    // Layout of the reset block as read here and in processResetPacket: byte 0 pilot gain, byte 1
    // RDS gain, bytes 2 and 3 bitrate with the high byte first, byte 4 flags, and from byte 5 the
    // seed for resetStreamState.
    const uint8_t* block = packet.resetBlock;
    config_.streamVersion = packet.version;
    reporter_.note(QuillLogger::kTrace, "Pilot gain: {}%", static_cast<double>(context.pilotGain * 100.0f));
    config_.pilotGain = context.pilotGain;
    reporter_.note(QuillLogger::kTrace, "RDS gain: {}%", static_cast<double>(context.rdsGain * 100.0f));
    config_.rdsGain = context.rdsGain;
    const uint32_t previous = config_.streamBitrate.load();
    if (bitrate != previous) {
        // A previous value of 0 means no bitrate was known yet; the first one is stored without
        // announcing a change.
        if (previous != 0) {
            config_.statusMessages.addFormatted(kStatusInfo, kKeyPlain, "Stream changed bitrate from {} to {}",
                                                previous, bitrate);
            reporter_.note(QuillLogger::kInfo, "Stream changed bitrate from {} to {}", previous, bitrate);
        }
        config_.streamBitrate = bitrate;
    }
    // Two independent bits: 0x48 sets both extended type and half rate. Bit 0x80, the RDS
    // quadrature, is kept in the context only.
    const uint8_t flags = block[4];
    config_.extendedStreamType = (flags & 0x40) != 0;
    config_.halfRate = (flags & 0x08) != 0;
}

// Mutes the reporters for a doubtful copy's decode (PacketRecord::doubtful),
// as they were before afterwards.
class QuillmuxBlockDecoder::MutedFor {
public:
    // Muting can only be added: inside a try the flag is already set, and a packet that is not
    // doubtful must not switch reporting back on.
    MutedFor(QuillmuxBlockDecoder& decoder, const PacketRecord& packet) : decoder_(decoder), was_(decoder.muted_)
    {
        decoder_.muted_ = was_ || packet.doubtful;
    }
    // Returns to the earlier value rather than to false, so a surrounding try stays silent.
    ~MutedFor() { decoder_.muted_ = was_; }
    MutedFor(const MutedFor&) = delete;
    MutedFor& operator=(const MutedFor&) = delete;

private:
    QuillmuxBlockDecoder& decoder_;
    const bool was_;
};

// Runs in a fixed order: find or build the decoder, settle the bitrate, save the shared state,
// seed the context, apply the bitrate, decode, and only then adopt or undo. The early returns come
// before the save, when no shared filter, step or entropy setting has been touched.
void QuillmuxBlockDecoder::processResetPacket(const PacketRecord& packet, DecodingContext& context)
{
    const MutedFor muted(*this, packet);
    // The caller must pass a taken, unlatched context that expects this packet's timestamp; a
    // breach is logged and processing goes on.
    if (context.isFree || !(context.expectedTimestamp == packet.timestamp) || context.errorLatched)
        reporter_.log(QuillLogger::kCritical, "Reset called on non-accepting decoder");
    reporter_.note(QuillLogger::kTrace, "Reset packet received @ {} ({} bytes)", packet.timestamp.value(),
                   packet.payloadLength);

    const uint8_t* block = packet.resetBlock;
    const int32_t version = packet.version;
    if (version == 0 && !legacyDecoder_)
        legacyDecoder_ = LegacyDecoder::create(&config_, reporter_);
    else if ((version == 1 || version == 2) && !doubleDecoder_)
        doubleDecoder_ = DoubleDecoder::create(&config_, reporter_);
    else if (version == 3 && !floatDecoder_)
        floatDecoder_ = FloatDecoder::create(&config_, reporter_);
    const bool haveDecoder = (version == 0 && legacyDecoder_) || (version == 3 && floatDecoder_)
        || ((version == 1 || version == 2) && doubleDecoder_);
    if (!haveDecoder) {
        // A decoder that could not be built (or a version this build does not
        // know): no stale planes are ever stored for this stream.
        reporter_.log(QuillLogger::kError, "No decoder for stream version {} - stream not decoded", version);
        fail(context, true);
        return;
    }

    // A bitrate of 0 keeps the stream's; taken over only once the packet decoded.
    uint32_t rate = (uint32_t{block[2]} << 8) | block[3];
    // Limits the rate by version: bytes 0x04 0x00 read as 1024 and become 1000 for version 3, 576
    // for the others. A rate of 0 passes through and selects the stream's bitrate on the next
    // line.
    rate = std::min(rate, version == 3 ? 1000u : 576u);
    const uint32_t bitrate = rate != 0 ? rate : config_.streamBitrate.load();
    // Still 0 here means that neither the packet nor an earlier reset supplied a bitrate.
    if (bitrate == 0) {
        reporter_.log(QuillLogger::kError, "Unknown decoder bitrate - cannot decode!");
        fail(context, true);
        return;
    }

    // Placed after the decoder was created, so a newly built one has its entries filled, and
    // before resetStreamState and setBitrate, whose changes a failure must undo.
    saveSharedState(saved_);
    const Timestamp before = context.expectedTimestamp;
    reporter_.note(QuillLogger::kTrace, "Decoder state reset");
    if (version == 0)
        LegacyCodecState::resetStreamState(block + 5, context);
    else if (version == 3)
        floatDecoder_->resetStreamState(block + 5, context);
    else
        doubleDecoder_->resetStreamState(block + 5, context);

    context.streamVersion = version;
    // A full byte stands for 0.18 and, for the RDS gain below, 0.09: a byte of 128 gives about
    // 0.0904 for the pilot and 0.0452 for RDS. Both stay in the context until adoptResetValues.
    context.pilotGain = static_cast<float>(block[0]) / 255.0f * 0.18f;
    context.rdsGain = static_cast<float>(block[1]) / 255.0f * 0.09f;

    const uint8_t flags = block[4];
    context.rdsQuadrature = (flags & 0x80) != 0;
    const bool extended = (flags & 0x40) != 0;
    const bool halfRate = (flags & 0x08) != 0;
    context.extendedStreamType = extended;

    if (version == 0) {
        const LegacyEscapeRange range = legacyDecoder_->state().setBitrate(bitrate, context);
        // Recorded before the decode, so that restoreSharedState sees the difference and rebuilds
        // the old tables if this packet fails.
        legacyTableBitrate_ = bitrate;
        huffmanV0_.configure(range);
        if (range.maxDirect > HuffmanBlockDecoder::kMaxDirectRange) {
            // Every block of such a stream would fail to build its tree: say
            // so once, here, instead of one bitstream error per packet.
            reporter_.log(QuillLogger::kError,
                          "Version 0 streams at {} kbit/s cannot be decoded (the code has more leaves than the "
                          "decoder's leaf list); stream not decoded",
                          bitrate);
            fail(context, true);
        } else {
            decodeBlock(packet, context);
        }
    } else {
        BitrateSettings settings;
        settings.bitrate = bitrate;
        settings.halfRate = halfRate;
        uint32_t escapeWidth;
        if (version == 3) {
            settings.extendedStream = extended;
            settings.rateExtension = packet.rateExtension;
            settings.floorFactor = packet.floorFactor;
            settings.budgetBitrate = packet.budgetBitrate;
            escapeWidth = floatDecoder_->setBitrate(settings, context);
            context.floorFactor = packet.floorFactor;
        } else {
            escapeWidth = doubleDecoder_->setBitrate(settings, context);
        }
        // huffmanV1_ is shared between streams, so it must have this packet's width before
        // decodeBlock reads any code.
        huffmanV1_.setEscapeWidth(escapeWidth);
        decodeBlock(packet, context);
    }

    // Catches both a failure in decodeBlock and the refused version 0 bitrate above, which latched
    // the context without decoding.
    if (!decoded(context, before)) {
        restoreAfterFailure(context);
        return;
    }
    // A try stops here: the playing stream's gains, bitrate and decoder must stay in place.
    if (trying_)
        return;
    adoptResetValues(packet, context, bitrate);
    releaseOtherDecoders(version);
}

// Both entropy decoders must fill the whole block; anything else is a
// bitstream error that latches the context.
bool QuillmuxBlockDecoder::decodedCountMatches(const PacketRecord& packet, DecodingContext& context, uint32_t decoded,
                                               uint32_t expected)
{
    // A shortfall is latched here, so callers only have to return when they get false.
    if (decoded == expected)
        return true;
    reporter_.log(QuillLogger::kError, "Decoded {} samples instead of {} at packet ts {}", decoded, expected,
                  packet.timestamp.value());
    fail(context, true);
    return false;
}

// Fills mainCodes_ with k codes for each of the two channels, either from one code block of 2k or
// from two blocks of k, and reports the bytes used so that the quad block can be found behind
// them.
bool QuillmuxBlockDecoder::decodeLegacyMainBlock(const PacketRecord& packet, DecodingContext& context,
                                                 const uint8_t* data, uint32_t available, uint32_t k,
                                                 uint32_t& consumed)
{
    // Version 0 has no half-rate layout.
    const uint32_t n = 2 * k;
    uint32_t decoded = 0;
    if (!packet.twoHalves) {
        decoded = huffmanV0_.decodeBlock(data, available, n, mainCodes_, consumed);
    } else {
        uint32_t used = 0;
        const uint32_t first = huffmanV0_.decodeBlock(data, available, k, mainCodes_, used);
        uint32_t usedSecond = 0;
        // The second half begins at the byte where the first ended: if the first used 40 of 100
        // bytes, the second is offered 60. Each half is asked for k codes, so a short first half
        // makes the total miss n and the block is refused.
        const uint32_t second = huffmanV0_.decodeBlock(data + used, available - used, k, mainCodes_ + first, usedSecond);
        decoded = first + second;
        consumed = used + usedSecond;
    }
    return decodedCountMatches(packet, context, decoded, n);
}

// Counterpart for versions 1 to 3, with a third layout: at half rate a single block of k codes
// serves both channels, and it takes precedence over twoHalves.
bool QuillmuxBlockDecoder::decodeMainBlock(const PacketRecord& packet, DecodingContext& context, const uint8_t* data,
                                           uint32_t available, uint32_t k, uint32_t& consumed)
{
    const uint32_t n = 2 * k;
    const auto version = static_cast<uint32_t>(packet.version);
    // At half rate the entropy decoder is given twice the context's bitrate, for example 256 for a
    // stream at 128.
    const uint32_t rate = context.halfRate ? 2 * context.bitrate : context.bitrate;
    uint32_t decoded = 0;
    if (!packet.twoHalves && !context.halfRate) {
        decoded = huffmanV1_.decodeBlock(data, available, n, mainCodes_, consumed, rate, version);
    } else {
        uint32_t used = 0;
        const uint32_t first = huffmanV1_.decodeBlock(data, available, k, mainCodes_, used, rate, version);
        if (context.halfRate) {
            // Source and target do not overlap, since the copy starts just past the last code
            // read. Doubling the count lets the common check against n work: a short block gives 2
            // * first below 2k.
            std::memcpy(mainCodes_ + first, mainCodes_, first * sizeof(int32_t));
            decoded = 2 * first;
            consumed = used;
        } else {
            uint32_t usedSecond = 0;
            const uint32_t second = huffmanV1_.decodeBlock(data + used, available - used, k, mainCodes_ + first,
                                                           usedSecond, rate, version);
            decoded = first + second;
            consumed = used + usedSecond;
        }
    }
    return decodedCountMatches(packet, context, decoded, n);
}

// Hands the codes to the decoder of the packet's version, then books energy, sample count and
// packet size into its bit budget. The budget moves only after a successful reconstruction. False
// makes the caller latch the context.
bool QuillmuxBlockDecoder::reconstruct(const PacketRecord& packet, DecodingContext& context, uint32_t k,
                                       uint64_t blockMicroseconds)
{
    // The first k main codes are one channel and the next k the other; both entropy layouts leave
    // them this way.
    const BlockCodes codes{mainCodes_, mainCodes_ + k, quadCodes_};
    float energy = 0.0f;
    uint32_t samples = 0;
    BlockBudget budget;
    budget.blockMicroseconds = blockMicroseconds;
    // Counts the header as well as the payload.
    budget.packetBytes = static_cast<uint32_t>(packet.payloadLength + packet.headerLength);
    budget.codeCount = 2 * k;
    if (packet.version == 0 && legacyDecoder_) {
        if (!legacyDecoder_->reconstruct(codes, reconstructionPlanes_, k, energy, samples, context))
            return false;
        budget.sumOfSquares = energy;
        budget.summedSamples = samples;
        trackLegacyBitBudget(budget, context);
        return true;
    }
    if (packet.version == 3 && floatDecoder_) {
        if (!floatDecoder_->reconstruct(codes, reconstructionPlanes_, k, energy, samples, context))
            return false;
        budget.sumOfSquares = energy;
        budget.summedSamples = samples;
        floatDecoder_->trackBitBudget(budget, context);
        return true;
    }
    if ((packet.version == 1 || packet.version == 2) && doubleDecoder_) {
        if (!doubleDecoder_->reconstruct(codes, reconstructionPlanes_, k, energy, samples, context))
            return false;
        budget.sumOfSquares = energy;
        budget.summedSamples = samples;
        doubleDecoder_->trackBitBudget(budget, context);
        return true;
    }
    // A packet whose version has no decoder in place (the stream changed
    // version without a reset): never store the planes of another block.
    reporter_.log(QuillLogger::kError, "No decoder for stream version {} at packet ts {}", packet.version,
                  packet.timestamp.value());
    return false;
}

bool QuillmuxBlockDecoder::planesAreFinite(uint32_t k, int32_t version) const
{
    // Version 0 leaves the interval planes (3 and 4) as they were.
    const int written = version == 0 ? 3 : SamplePlanes::kPlaneCount;
    for (int q = 0; q < written; ++q) {
        const float* plane = reconstructionPlanes_.plane(q);
        for (uint32_t i = 0; i < k; ++i)
            if (!std::isfinite(plane[i]))
                return false;
    }
    return true;
}

// The transaction around decodeBlock for packets that set no bitrate: save, decode, and restore
// unless the timestamp moved.
void QuillmuxBlockDecoder::decodePacket(const PacketRecord& packet, DecodingContext& context)
{
    const MutedFor muted(*this, packet);
    saveSharedState(saved_);
    const Timestamp before = context.expectedTimestamp;
    decodeBlock(packet, context);
    if (!decoded(context, before))
        restoreAfterFailure(context);
}

void QuillmuxBlockDecoder::restoreAfterFailure(const DecodingContext& context)
{
    // A failed packet is as if it never came, with one exception: a block
    // refused for samples that are not finite parsed whole and is most
    // likely the stream's own, which the encoder's mirror of the decoder
    // went through too: the output filters keep what it did to them (they
    // repair themselves before the next block). Everything else a reset sets
    // again goes back either way, so junk that parses whole moves no step.
    restoreSharedState(saved_, !context.audioUndecodable);
}

// Parses the payload front to back: pilot phase, RDS data, main codes, then quad codes unless the
// packet has none. Each part starts where the previous one stopped. Reconstruction, the checks on
// the result and the store follow. Each failure exit leaves expectedTimestamp alone, which is how
// the callers recognise it.
void QuillmuxBlockDecoder::decodeBlock(const PacketRecord& packet, DecodingContext& context)
{
    const uint32_t upsampling = upsamplingFactor(config_.sampleRate.load(), config_.codedSampleRate.load());
    reporter_.note(QuillLogger::kTrace, "QuillmuxBlockDecoder: Received packet timestamped {}, duration {}, size {} bytes",
                   packet.timestamp.value(), packet.duration, packet.payloadLength);
    if (context.errorLatched) {
        reporter_.log(QuillLogger::kWarning, "Error state active, ignoring packet timestamped {}",
                      packet.timestamp.value());
        return;
    }
    // A negative duration is taken as 0 before it turns unsigned, where it would become a huge
    // sample count.
    const auto duration = static_cast<uint32_t>(std::max(packet.duration, 0));
    const uint32_t k = samplesPerChannel(duration, upsampling);
    const uint32_t n = 2 * k;
    // Keeps the codes within their buffers and the stuffed block within the output limit. With the
    // figures given at kMaxStuffedSamples, 2,048 samples at factor 5 make 10,240 and pass; the
    // same block at factor 6 makes 12,288 and is refused.
    if (n > kMaxMainBlockCodes || upsampling == 0 || upsampling * k > kMaxStuffedSamples) {
        reporter_.log(QuillLogger::kError, "Invalid packet data - too many samples - ts {}, sE {}",
                      packet.timestamp.value(), n);
        fail(context, true);
        return;
    }

    // Bounds the length the packet claims; a negative one becomes 0.
    const auto payloadSize = static_cast<uint32_t>(std::clamp<int32_t>(packet.payloadLength, 0, TRP::kMaxDatagramSize));
    const float pilotPhase = payloadSize >= 2 ? pilotPhaseFraction(readPilotPhase(packet.payload)) : 0.0f;

    RdsBlockData rds;
    uint32_t rdsUsed = 0;
    // The comparison keeps the unsigned subtraction from wrapping to a huge size when the payload
    // is shorter than the pilot phase.
    const uint32_t rdsAvailable = payloadSize >= kPilotPhaseBytes ? payloadSize - kPilotPhaseBytes : 0;
    // A reader that succeeds without using a byte is refused as well. This failure latches the
    // context but posts no status message from here.
    if (!rdsReader_.decodeRdsData(packet.payload + kPilotPhaseBytes, rdsAvailable, rdsUsed, rds) || rdsUsed == 0) {
        reporter_.log(QuillLogger::kError, "Invalid RDS bit, {} bytes used", rdsUsed);
        fail(context, false);
        return;
    }

    const uint32_t available = rdsAvailable - rdsUsed;
    const uint8_t* mainStart = packet.payload + kPilotPhaseBytes + rdsUsed;
    uint32_t consumed = 0;
    const bool mainDecoded = packet.version == 0
        ? decodeLegacyMainBlock(packet, context, mainStart, available, k, consumed)
        : decodeMainBlock(packet, context, mainStart, available, k, consumed);
    // The context is already latched by decodedCountMatches.
    if (!mainDecoded)
        return;

    // The quad block holds k codes, not 2k, and starts right behind the main codes. Its rate is
    // doubled at half rate just as for the main block.
    if (!packet.noQuad) {
        const uint32_t rate = context.halfRate ? 2 * context.bitrate : context.bitrate;
        uint32_t used = 0;
        const uint32_t quad = packet.version == 0
            ? huffmanV0_.decodeQuadBlock(mainStart + consumed, available - consumed, k, quadCodes_, used)
            : huffmanV1_.decodeBlock(mainStart + consumed, available - consumed, k, quadCodes_, used, rate,
                                     static_cast<uint32_t>(packet.version));
        if (quad != k) {
            reporter_.log(QuillLogger::kError, "Decoded {} quad samples instead of {} at packet ts {}", quad, k,
                          packet.timestamp.value());
            fail(context, true);
            return;
        }
        consumed += used;
    } else {
        // Clears the codes of the previous block, which reconstruct would otherwise use again,
        // since it is handed quadCodes_ either way.
        std::fill(std::begin(quadCodes_), std::end(quadCodes_), 0);
    }

    // With two halves the second channel is coded relative to the first: addCodes joins each of
    // its codes with the one at the same position. This has to be done before reconstruct, which
    // takes both channels as complete.
    if (packet.twoHalves)
        for (uint32_t i = 0; i < k; ++i)
            mainCodes_[k + i] = addCodes(mainCodes_[k + i], mainCodes_[i]);

    const uint32_t m = upsampling * k;
    // Multiplied in 64 bits, since 10,240 samples times a million no longer fit in 32. For
    // example, 1,920 output samples at 192,000 per second last 10,000 microseconds.
    const uint64_t blockMicroseconds = uint64_t{m} * 1'000'000u / config_.sampleRate.load();
    if (!reconstruct(packet, context, k, blockMicroseconds)) {
        fail(context, true);
        return;
    }

    // Bytes left over mean the payload was not read as it was written. The check stands before the
    // one for finite samples, so audioUndecodable is set only for a block that parsed whole;
    // restoreAfterFailure relies on that when it keeps the filters.
    if (consumed != available) {
        reporter_.log(QuillLogger::kError, "Not enough bytes consumed. ts {}, bytesRead {}, available {}",
                      packet.timestamp.value(), consumed, available);
        fail(context, true);
        return;
    }

    if (!planesAreFinite(k, packet.version)) {
        // Nonsense codes can drive the predictors to infinity and NaN; such a
        // block is damaged input like any other, and must never reach the
        // modulator (a NaN run there silences pilot and RDS, a huge value
        // over-modulates). The stream stays stopped until its next reset.
        reporter_.log(QuillLogger::kError, "Decoded block holds samples that are not finite numbers at packet ts {}",
                      packet.timestamp.value());
        fail(context, true);
        // Set in addition to the latch; it tells restoreAfterFailure to leave the output filters
        // as this block made them.
        context.audioUndecodable = true;
        return;
    }

    // A tried block has passed the same checks as a real one. Moving the timestamp marks it as
    // decoded, and returning here keeps it out of the store.
    if (trying_) {
        context.expectedTimestamp = context.expectedTimestamp.plus(duration);
        return;
    }
    DecodedBlockInfo info;
    info.timestamp = packet.timestamp.low32();
    info.sampleCount = m;
    info.rds = rds;
    info.rdsGain = context.rdsGain;
    info.pilotPhase = pilotPhase;
    // The pilot phase is dated to the end of the block, not its start: timestamp 1000 with
    // duration 960 gives 1960.
    info.pilotPhaseTimestamp = packet.timestamp.plus(duration).value();
    info.pilotOn = packet.pilotOn;
    info.arrivalTime = packet.arrivalTime;
    info.recovered = packet.recovered;
    info.gain = packet.gain;
    // Any other result of the write counts as success, and the context moves on.
    if (store_.writeStuffedBlock(info, reconstructionPlanes_, upsampling) == DecodedAudioStore::WriteResult::DoesNotFit) {
        // The store cannot hold this stream's blocks: stop rather than leave gaps.
        fail(context, true);
        return;
    }
    // Comes last because the moved timestamp is the sign of success for decoded(); moved earlier,
    // a failed store would leave it advanced.
    context.expectedTimestamp = context.expectedTimestamp.plus(duration);
}

} // namespace codec
