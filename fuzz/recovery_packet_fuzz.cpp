// Recovery-packet parser and both recovery intakes on a sequence of
// arbitrary datagrams: the header parse never reads past its datagram, no
// header field indexes outside a block, and every packet rebuilt from
// whatever rows arrived lies within its row.
//
// Input: records of {kind byte, 16-bit length, datagram}. Kind bit 0 sends
// a datagram that is no recovery packet to the normal-packet intake; a
// recovery packet (byte 1 bit 7) always goes to the recovery intake. Kind
// bit 5 is followed by a 16-bit packet duration the stream decodes at from
// then on (0: none).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_harness.h"
#include "net/packet_header.h"
#include "platform/clock.h"
#include "recovery/recovery_header.h"
#include "recovery/redundancy_decoder.h"

namespace {

class Silent final : public ReportRecorder {
public:
    void line(int, std::string_view) override {}
    void status(std::int32_t, std::string_view) override {}
};

class CheckingSink final : public recovery::RebuiltPacketSink {
public:
    bool readStamp(const uint8_t* data, uint32_t size, uint64_t& timestamp, uint64_t& duration) const override
    {
        fuzz::require(size >= 2 && size <= recovery::kPacketSlotBytes, "a rebuilt packet lies within its row");
        return TRP::readPacketStamp(data, size, timestamp, duration);
    }
    bool onRebuiltPacket(const uint8_t* data, uint32_t size, int64_t, int32_t) override
    {
        fuzz::require(size >= 2 && size <= recovery::kPacketSlotBytes, "a rebuilt packet lies within its row");
        // Touch every byte, so a length beyond the staged copy is reported.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < size; ++i)
            sum += data[i];
        checksum += sum;
        return true;
    }
    uint64_t checksum = 0;
};

// Row-age checks read the clock: a fixed time makes every input reach the
// same code on every run.
platform::ManualSteadyClock fixedClock{1'000'000'000'000};

// One decoder for the whole run, put back with reset() before every input:
// building one per input zeroed over a megabyte of fresh pages each time and
// cost most of the run.
struct Harness {
    Silent silent;
    CheckingSink sink;
    recovery::RedundancyDecoder decoder{fuzz::quietConfig(), PacketReporter(silent), sink,
                                        recovery::RecoveryCapacity{4, 24}};
};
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
    QuillmuxInstanceConfig& config = fuzz::quietConfig();
    fuzz::resetConfig(config);
    std::destroy_at(&config.bufferLevels);
    std::construct_at(&config.bufferLevels);
    harness->sink.checksum = 0;
    recovery::RedundancyDecoder* decoder = &harness->decoder;
    decoder->reset();
    fuzz::InputReader reader(data, size);
    for (int datagrams = 0; !reader.empty() && datagrams < 64; ++datagrams) {
        const uint8_t kind = reader.byte();
        if ((kind & 0x20) != 0) {
            recovery::StreamDurations durations;
            durations.add(reader.u16());
            decoder->setStreamDurations(durations);
        }
        const uint16_t length = reader.u16() % 4200;
        fuzz::ExactCopy datagram(reader.take(length));
        if (recovery::isRecoveryPacket(datagram.data(), datagram.size32())) {
            recovery::RecoveryHeader header;
            const bool parsed = recovery::parseRecoveryHeader(datagram.data(), datagram.size32(), header);
            fuzz::require(parsed == (datagram.size() >= recovery::kRecoveryHeaderBytes), "parse result by size");
            if (!parsed) {
                fuzz::require(header.version == 255 && header.headerLength == 0, "a refused header stays untouched");
                continue;
            }
            fuzz::require(header.headerLength == 11, "the header is 11 bytes");
            if (datagram.size() <= recovery::kPacketSlotBytes)
                decoder->addRecoveryPacket(datagram.data(), datagram.size32(), header, 5000 + (kind >> 7),
                                          platform::steadyNowNs());
        } else if ((kind & 1) != 0 && datagram.size() <= recovery::kPacketSlotBytes) {
            TRP::Header header;
            if (TRP::decodeHeader(datagram.data(), datagram.size32(), header) != TRP::HeaderStatus::Ok)
                continue;
            decoder->addNormalPacket(datagram.data(), datagram.size32(), 5000 + (kind >> 7),
                                     recovery::NormalPacketHeader{header.timestamp, header.duration, header.paddingSize},
                                     platform::steadyNowNs());
        }
        if ((kind & 0x40) != 0)
            decoder->releaseObsoleteBlocks(uint64_t{reader.u16()} << 16);
    }
    return 0;
}
