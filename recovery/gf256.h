#pragma once
// Arithmetic in GF(2^8) with the reducing polynomial x^8 + x^7 + x^2 + x + 1
// (0x187) and generator 2: the field of the recovery code. Every recovery row
// an encoder sends was computed in exactly this field; any other field gives
// rows that do not decode.
//
// The multiply and divide tables are process-wide: built once on first use
// (thread-safe), never changed and never freed, so no receiver can pull them
// away from another one that is still decoding.
#include <array>
#include <cstdint>

namespace recovery {

inline constexpr unsigned kGf256Polynomial = 0x187;

// Powers of the generator: entry i is 2^(i mod 255) for i = 0..510, 0 above.
// The zero tail lets a log of 0 (512) index it and yield 0 without a test.
inline constexpr std::array<std::uint8_t, 1024> gf256ExpTable = [] {
    std::array<std::uint8_t, 1024> table{};
    unsigned value = 1;
    for (int i = 0; i <= 510; ++i) {
        table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        value <<= 1;
        if (value > 0xFF) {
            value ^= kGf256Polynomial;
        }
    }
    return table;
}();

// Discrete logarithms: entry v (v != 0) is e in 1..255 with 2^e = v (so entry 1
// is 255, not 0); entry 0 is 512, which lands in the zero tail of the powers.
inline constexpr std::array<std::uint16_t, 256> gf256LogTable = [] {
    std::array<std::uint16_t, 256> table{};
    table[0] = 512;
    for (int e = 1; e <= 255; ++e) {
        table[gf256ExpTable[static_cast<std::size_t>(e)]] = static_cast<std::uint16_t>(e);
    }
    return table;
}();

struct Gf256Tables {
    // mul[a * 256 + b] = a * b.
    std::array<std::uint8_t, 65536> mul;
    // div[d * 256 + n] = n / d: the row is the divisor. Row 0 and column 0 are 0.
    std::array<std::uint8_t, 65536> div;
};

// Builds the tables on the first call (from any thread, exactly once) and
// returns them. Cheap after the first call.
const Gf256Tables& gf256Tables();

// Makes sure the tables exist; kept as the explicit start-up hook so the
// first packet does not pay for building them.
inline void gf256Init() { (void)gf256Tables(); }

inline const std::uint8_t* gf256MulTable() { return gf256Tables().mul.data(); }
inline const std::uint8_t* gf256DivTable() { return gf256Tables().div.data(); }

inline std::uint8_t gf256Mul(std::uint8_t a, std::uint8_t b)
{
    return gf256Tables().mul[static_cast<std::size_t>(a) * 256 + b];
}

// n / d; 0 when d is 0.
inline std::uint8_t gf256Div(std::uint8_t n, std::uint8_t d)
{
    return gf256Tables().div[static_cast<std::size_t>(d) * 256 + n];
}

} // namespace recovery
