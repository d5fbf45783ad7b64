// The NMEA time parser on arbitrary serial bytes, read in pieces with
// arbitrary gaps between them (bursts and their timing come from the input):
// never a write past its fixed buffers, and every published second is a
// second of day.
#include <cstddef>
#include <cstdint>

#include "audio_out/gps_nmea_time_reader.h"
#include "fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietConfig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuillmuxInstanceConfig& config = fuzz::quietConfig();
    fuzz::resetConfig(config);
    audio_out::GpsNmeaTimeReader reader(&config); // no thread: only the parser runs
    fuzz::InputReader input(data, size);
    int64_t now = 1'000'000'000;
    while (!input.empty()) {
        // One read: the gap before it (0 to 2 s in 8 ms steps), then up to
        // 64 bytes, as the serial read delivers them.
        now += static_cast<int64_t>(input.byte()) * 8'000'000;
        const size_t length = input.byte() % (audio_out::GpsNmeaTimeReader::kReadSize + 1);
        const fuzz::ExactCopy bytes(input.take(length));
        reader.feed(bytes.data(), bytes.size(), now);
        fuzz::require(reader.nmeaSecond() < audio_out::kSecondsPerDay, "second of day out of range");
        for (auto& stamp : reader.stamps())
            fuzz::require(stamp.second.load() < audio_out::kSecondsPerDay, "stamp out of range");
    }
    return 0;
}
