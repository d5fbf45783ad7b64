#pragma once
// Writes a WAV file of 32-bit float samples by hand (the 44-byte header and
// the data), so backup-file tests need no encoder library.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace playertest {

inline bool writeFloatWav(const std::string& path, const std::vector<float>& interleaved, uint16_t channels,
                          uint32_t sampleRate)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * sizeof(float));
    auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3); // IEEE float
    u16(channels);
    u32(sampleRate);
    u32(sampleRate * channels * 4);
    u16(static_cast<uint16_t>(channels * 4));
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(dataBytes);
    if (!interleaved.empty()) // an empty file's vector may hold no buffer at all
        std::fwrite(interleaved.data(), 1, dataBytes, f);
    return std::fclose(f) == 0;
}

} // namespace playertest
