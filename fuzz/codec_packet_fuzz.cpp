// Fuzz target for packet block decoding. Every input first gets a valid
// reset packet of the chosen stream version (made once by the closed-loop
// test encoder), so the decoder is set up as for a live stream; then the
// input becomes the next packet: its header fields (version, flags,
// duration) and its payload. One input in eight replaces the reset packet's
// reset block and payload instead, and three in eight flip bits of a valid
// next packet (the input XORed onto its payload), which reaches deep into
// the block decoders. Beyond memory safety it checks what the
// receiver relies on: a packet either latches its context or advances it by
// exactly its duration with one block stored.
//
// Follows fuzz_harness.h: the decoders are built once, in
// LLVMFuzzerInitialize (they own worker threads); each input gets a fresh
// context, the stream values of the configuration put back, the store
// emptied and the error channel on a fixed clock. What carries over from
// input to input is what carries over from stream to stream in the program:
// the output filters' state of the version decoders (repaired before every
// block) and which decoder is in place; the worker runs only inside the
// input's own packets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/block_decoder.h"
#include "fuzz/fuzz_harness.h"
#include "platform/clock.h"
#include "status/instance_config.h"
#include "support/codec/closed_loop_encoder.h"

namespace {

struct Harness {
    QuillmuxInstanceConfig& config = fuzz::quietConfig();
    codec::DecodedAudioStore store{200'000};
    codec::QuillmuxBlockDecoder decoder{config, store};
    codec::SamplePlanes taken{10'240};
    std::unique_ptr<PacketRecord> resets[4];
    std::unique_ptr<PacketRecord> nexts[4];
    std::unique_ptr<DecodingContext> context = std::make_unique<DecodingContext>();

    Harness()
    {
        for (int32_t version = 0; version < 4; ++version) {
            codec_test::StreamSettings settings;
            settings.version = version;
            settings.bitrate = 256;
            settings.duration = 255; // short blocks keep the runs fast
            codec_test::ClosedLoopEncoder encoder(settings, 1);
            std::vector<float> signal(encoder.samplesPerPacket());
            for (size_t i = 0; i < signal.size(); ++i)
                signal[i] = 0.3f * static_cast<float>((i * 37) % 19) / 19.0f;
            resets[version] = encoder.encode(signal.data(), signal.data(), signal.data(), true);
            nexts[version] = encoder.encode(signal.data(), signal.data(), signal.data(), false);
        }
    }

    void drain()
    {
        codec::DecodedBlockInfo info;
        while (store.takeBlock(info, taken)) {
        }
    }
};

platform::ManualSteadyClock fixedClock{1'000'000'000'000};
Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietConfig();
    platform::installSteadyClock(&fixedClock);
    harness = new Harness; // never destroyed: the fuzzer ends the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    Harness& h = *harness;
    fuzz::resetConfig(h.config);
    h.config.streamBitrate = 0;
    h.drain();
    const uint8_t control = data[0];
    const int32_t version = control & 3;
    auto packet = std::make_unique<PacketRecord>(*h.resets[version]);
    const size_t payloadBytes = std::min<size_t>(size - 4, TRP::kMaxDatagramSize);

    *h.context = DecodingContext();
    h.context->isFree = false;
    h.context->expectedTimestamp = packet->timestamp;
    if ((control >> 2) % 8 == 0) {
        // A damaged reset packet: reset block and payload from the input.
        std::memset(packet->resetBlock, 0, sizeof packet->resetBlock);
        std::memcpy(packet->resetBlock, data + 4, std::min<size_t>(payloadBytes, TRP::kResetBlockSize));
        std::memset(packet->payload, 0, sizeof packet->payload);
        std::memcpy(packet->payload, data + 4, payloadBytes);
        packet->payloadLength = static_cast<int32_t>(payloadBytes);
        packet->duration = (int32_t{data[1]} << 8) | data[2];
        h.decoder.processResetPacket(*packet, *h.context);
        h.drain();
        return 0;
    }
    h.decoder.processResetPacket(*packet, *h.context);
    fuzz::require(!h.context->errorLatched, "a valid reset packet decodes");
    h.drain();

    const uint32_t mode = (control >> 2) % 8;
    if (mode <= 3) {
        packet = std::make_unique<PacketRecord>(*h.nexts[version]);
        for (size_t i = 0; i < payloadBytes; ++i)
            packet->payload[i] ^= data[4 + i];
        if (data[3] & 0x80)
            packet->payloadLength = std::min<int32_t>(packet->payloadLength, static_cast<int32_t>(payloadBytes));
    } else {
        packet->reset = false;
        packet->version = (control >> 5) & 3;
        packet->twoHalves = (data[3] & 1) != 0;
        packet->noQuad = (data[3] & 2) != 0;
        packet->duration = (int32_t{data[1]} << 8) | data[2];
        std::memset(packet->payload, 0, sizeof packet->payload);
        std::memcpy(packet->payload, data + 4, payloadBytes);
        packet->payloadLength = static_cast<int32_t>(payloadBytes);
    }
    packet->timestamp = h.context->expectedTimestamp;

    const Timestamp before = h.context->expectedTimestamp;
    h.decoder.decodePacket(*packet, *h.context);
    if (h.context->errorLatched) {
        fuzz::require(h.context->expectedTimestamp == before, "a failed packet leaves the expected timestamp");
        fuzz::require(h.store.queuedBlocks() == 0, "a failed packet stores nothing");
    } else {
        fuzz::require(h.context->expectedTimestamp == before.plus(static_cast<uint32_t>(packet->duration)),
                      "a decoded packet advances its context by its duration");
        fuzz::require(h.store.queuedBlocks() == 1, "a decoded packet stores one block");
    }
    h.drain();
    return 0;
}
