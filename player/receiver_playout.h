#pragma once
// The joints between the receiver (network layer) and the playout chain:
// the block decoder as the receiver's packet decoder, and the player, the
// decoded-audio store and the worker's shared state as the receiver's
// playout side. The program's controller and the end-to-end tests wire a
// receiver, a block decoder, a player and a receiver worker through these.
//
// Threads: every call of both classes comes from the receiver's packet
// process thread, except decodingStopped (the thread that stops the
// receiver, after the worker has stopped).
#include "codec/block_decoder.h"
#include "codec/decoded_audio_store.h"
#include "net/playout_sync.h"
#include "net/quillmux_receiver.h"
#include "player/quillmux_player.h"

namespace player {

class BlockDecoderAdapter final : public PacketDecoder {
public:
    explicit BlockDecoderAdapter(codec::QuillmuxBlockDecoder& decoder) : decoder_(decoder) {}
    void processResetPacket(const PacketRecord& record, DecodingContext& context) override
    {
        decoder_.processResetPacket(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodingContext& context) override
    {
        decoder_.decodePacket(record, context);
    }
    uint32_t tryStream(const PacketRecord* const* packets, uint32_t count, DecodingContext& context) override
    {
        return decoder_.tryStream(packets, count, context);
    }

private:
    codec::QuillmuxBlockDecoder& decoder_;
};

class ReceiverPlayout final : public PlayoutSide {
public:
    ReceiverPlayout(QuillmuxPlayer& player, codec::DecodedAudioStore& store, Networking::PlayoutSync& sync)
        : player_(player), store_(store), sync_(sync)
    {
    }

    bool hasBufferedOutput() const override { return player_.outputBufferFill() != 0; }
    void blocksDecoded() override { sync_.blockDecoded(); }
    void streamReset(const DecodingContext& context) override
    {
        player_.streamReset(context.pilotGain, context.rdsQuadrature);
    }
    // The decoded blocks of the old range go; the worker takes the next
    // block at `timestamp` in order and the output plays it one delay later.
    void streamMoved(Timestamp timestamp) override
    {
        store_.clear();
        player_.outputBuffer().moveRead(timestamp.value());
        sync_.moveTo(timestamp.value());
    }
    // Nothing of the stopped stream may play when decoding starts again (or
    // a new port's stream comes): the buffered composite goes with the blocks.
    void decodingStopped() override
    {
        store_.clear();
        player_.outputBuffer().clear();
    }
    Timestamp currentTimestamp() const override { return Timestamp(sync_.currentTimestamp()); }

private:
    QuillmuxPlayer& player_;
    codec::DecodedAudioStore& store_;
    Networking::PlayoutSync& sync_;
};

} // namespace player
