#pragma once
// CRC-8 with polynomial 0x07, initial value 0, no reflection, final XOR 0
// (the catalogue's CRC-8/SMBUS; check value 0xF4 over "123456789").
// Protected datagrams carry it to tell a right key from a wrong one. It is
// not authentication: a wrong key or a forged datagram passes about once in
// 256 tries.
#include <array>
#include <cstddef>
#include <cstdint>

namespace Networking {

inline constexpr uint8_t kCrc8Polynomial = 0x07;

// Entry i is i run through 8 steps of: shift left, XOR the polynomial when
// the bit shifted out was 1.
constexpr std::array<uint8_t, 256> makeCrc8Table()
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ kCrc8Polynomial : crc << 1);
        table[static_cast<size_t>(i)] = crc;
    }
    return table;
}

class Crc8 {
public:
    static constexpr uint8_t kInit = 0x00;
    static constexpr uint8_t kFinalXor = 0x00;
    static constexpr std::array<uint8_t, 256> kTable = makeCrc8Table();

    static uint8_t compute(const uint8_t* data, size_t length)
    {
        uint8_t crc = kInit;
        for (size_t i = 0; i < length; ++i)
            crc = kTable[crc ^ data[i]];
        return static_cast<uint8_t>(crc ^ kFinalXor);
    }
};

} // namespace Networking
