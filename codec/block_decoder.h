#pragma once
// Turns accepted stream packets into stored audio: reset packets set up the
// decoder of their stream version and seed the stream's state, every packet's
// payload is entropy-decoded, reconstructed, zero-stuffed to the output rate
// and written with its record into the decoded-audio store.
//
// One per receiver, used on the packet process thread only. Everything that
// carries over from packet to packet lives in the stream's DecodingContext
// (and in the decoder of the stream's version); a failure latches the
// context, and its later packets are ignored until the receiver releases it.
#include <cstdint>
#include <memory>

#include "codec/codec_reporter.h"
#include "codec/decoded_audio_store.h"
#include "codec/huffman_block_decoder.h"
#include "codec/huffman_block_decoder_v1.h"
#include "codec/legacy_decoder.h"
#include "codec/predictive_decoder.h"
#include "codec/rds_data_decoder.h"
#include "stream/decoding_context.h"
#include "stream/packet_record.h"

class QuillmuxInstanceConfig;

namespace codec {

class QuillmuxBlockDecoder {
public:
    // `config` (sample rates, stream values, the packet error channel) and
    // `store` must outlive the block decoder.
    QuillmuxBlockDecoder(QuillmuxInstanceConfig& config, DecodedAudioStore& store);
    ~QuillmuxBlockDecoder();
    QuillmuxBlockDecoder(const QuillmuxBlockDecoder&) = delete;
    QuillmuxBlockDecoder& operator=(const QuillmuxBlockDecoder&) = delete;

    // A reset packet: picks (or builds) the decoder of its version, seeds the
    // context and decodes the payload with the packet's bitrate and flags.
    // Only once the packet has decoded are its gains, bitrate and flags
    // taken over stream-wide (and decoders of other versions released); a
    // reset packet that fails leaves everything outside its context as it
    // was, so junk cannot move the pilot or the modulator.
    void processResetPacket(const PacketRecord& packet, DecodingContext& context);

    // Any packet the context expects. A doubtful copy's failure is not
    // reported (PacketRecord::doubtful). After a stored block the context's
    // expectedTimestamp has advanced by the packet's duration; after a
    // failure errorLatched is set, expectedTimestamp is unchanged and the
    // state the decoders share between streams (output filters, steps,
    // entropy set-up) is as before the packet; only the output filters keep
    // what a block refused as audioUndecodable did to them (most likely the
    // stream's own block, which the encoder's mirror decoded too).
    void decodePacket(const PacketRecord& packet, DecodingContext& context);

    // How many of `count` packets decode as one stream, leaving no trace:
    // the first as processResetPacket (`context` set up afresh), each later
    // one as decodePacket in `context` as the one before left it, up to the
    // first that fails; but nothing is stored, reported or taken over
    // stream-wide, and what the decoders share between streams is as it was
    // before. A possible new stream proves itself so before it may take the
    // playing stream's place.
    uint32_t tryStream(const PacketRecord* const* packets, uint32_t count, DecodingContext& context);

    // Which decoder is in place (for tests and diagnostics).
    bool hasDoubleDecoder() const { return doubleDecoder_ != nullptr; }
    bool hasFloatDecoder() const { return floatDecoder_ != nullptr; }
    bool hasLegacyDecoder() const { return legacyDecoder_ != nullptr; }

private:
    class Trying;
    class MutedFor;
    // What a packet may move outside its context.
    struct SharedState {
        GuardedBlockFilter doubleFilters[2];
        GuardedBlockFilter floatFilters[2];
        double doubleFloors[2] = {};
        float floatSteps[2] = {};
        float floatFloors[2] = {};
        uint32_t escapeWidthV1 = 0;
        int32_t turnoverPointV0 = 0;
        uint32_t escapeWidthV0 = 0;
        uint32_t legacyTableBitrate = 0;
    };
    void saveSharedState(SharedState& saved) const;
    void restoreSharedState(const SharedState& saved, bool filters);
    void restoreAfterFailure(const DecodingContext& context);
    static bool decoded(const DecodingContext& context, Timestamp before)
    {
        return !context.errorLatched && !(context.expectedTimestamp == before);
    }
    void decodeBlock(const PacketRecord& packet, DecodingContext& context);
    // After a reset packet decoded: its values become the stream's.
    void adoptResetValues(const PacketRecord& packet, const DecodingContext& context, uint32_t bitrate);
    void releaseOtherDecoders(int32_t version);
    void fail(DecodingContext& context, bool postStatus);
    bool decodedCountMatches(const PacketRecord& packet, DecodingContext& context, uint32_t decoded, uint32_t expected);
    bool decodeLegacyMainBlock(const PacketRecord& packet, DecodingContext& context, const uint8_t* data,
                               uint32_t available, uint32_t k, uint32_t& consumed);
    bool decodeMainBlock(const PacketRecord& packet, DecodingContext& context, const uint8_t* data, uint32_t available,
                         uint32_t k, uint32_t& consumed);
    bool reconstruct(const PacketRecord& packet, DecodingContext& context, uint32_t k, uint64_t blockMicroseconds);
    // True when the k samples of every plane the block's version wrote are
    // finite numbers.
    bool planesAreFinite(uint32_t k, int32_t version) const;

    QuillmuxInstanceConfig& config_;
    DecodedAudioStore& store_;
    bool trying_ = false; // a packet is being tried (Trying): nothing stored or adopted
    // The reporters are silent: while a packet is tried, or while a doubtful
    // copy decodes (PacketRecord::doubtful: its failure is no error of the
    // stream's).
    bool muted_ = false;
    CodecReporter reporter_;
    SamplePlanes reconstructionPlanes_;
    int32_t mainCodes_[2 * kMaxChannelSamples] = {};
    int32_t quadCodes_[kMaxChannelSamples] = {};
    HuffmanBlockDecoder huffmanV0_;
    HuffmanBlockDecoderV1 huffmanV1_;
    RdsDataDecoder rdsReader_;
    std::unique_ptr<DoubleDecoder> doubleDecoder_;
    std::unique_ptr<FloatDecoder> floatDecoder_;
    std::unique_ptr<LegacyDecoder> legacyDecoder_;
    uint32_t legacyTableBitrate_ = 0; // the bitrate the version-0 level tables were built for
    SharedState saved_;
    SharedState triedFrom_; // the shared state before a try
};

} // namespace codec
