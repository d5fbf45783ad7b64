#pragma once
// Companded reconstruction-level tables of the predictive decoders and the
// quantizers that hold them.
//
// A code's magnitude m indexes a level table. Up to the table's knee the
// level is m itself (spacing 1); above it every level is the previous one
// times a fixed ratio, so the relative spacing stays constant up to just
// below 65536. Eight tables, one per bitrate class k = 0..7: a higher class
// has more levels, a higher knee and a ratio closer to 1.
//
// The levels are part of the bitstream's meaning: an encoder that quantised
// against these exact doubles expects them back to the last bit. They are
// therefore produced by one fixed order of operations (one rounded double
// multiplication per level, see buildLevelTable) and this folder is compiled
// with -ffp-contract=off and without fast-math.
//
// Readers index the tables with magnitudes that come straight out of a
// packet, and a crafted or damaged packet can produce magnitudes far past the
// end of any table (up to 8190 once the block decoder has added the two
// halves of a block). Every such read goes through levelForMagnitude() below.
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

class QuillmuxInstanceConfig;

namespace codec {

// Storage of every level table, whatever its number of levels in use.
inline constexpr std::size_t kLevelTableCapacity = 4096;
// Number of bitrate classes, i.e. level tables per quantizer.
inline constexpr std::size_t kLevelTableCount = 8;

// The fixed parameters of one bitrate class. `ratio` is written as the
// decimal the stream format is defined by; the compiler rounds it to the
// nearest double, which is the value the chain multiplies by.
struct LevelTableRow {
    std::int32_t knee;
    double ratio;
};

inline constexpr std::array<LevelTableRow, kLevelTableCount> levelTableRows{{
    {3, 1.42},
    {6, 1.175},
    {13, 1.0775},
    {29, 1.03475},
    {65, 1.0156},
    {144, 1.00698},
    {325, 1.003085},
    {748, 1.00133725},
}};

// One companded table. `levels`[0..levelCount-1] hold the levels; the slots
// from levelCount up to the capacity are always 0, so a magnitude past the
// levels in use reconstructs as silence rather than as stale memory.
template <class T>
struct alignas(64) LevelTable {
    T levels[kLevelTableCapacity];
    std::int32_t levelCount;      // N = 32 << k
    std::int32_t levelCountLog2;  // 5 + k: also the raw-magnitude width after an escape
    std::int32_t knee;            // last magnitude whose level is the magnitude itself
};

// ---------------------------------------------------------------------------
// THE bounds-safe level lookup. Use it for every read of a level by a
// magnitude that was decoded from a packet, in both precisions and for the
// version-0 tables (any table type with a `levels` array of
// kLevelTableCapacity entries).
//
// Every magnitude past the levels in use reads 0, in every table:
//   - m < levelCount            -> levels[m], the real level;
//   - levelCount <= m <= 4095   -> 0 (the zero-filled tail);
//   - m > 4095 (only a damaged or hostile packet) -> 0 as well. (Clamping to
//     the last slot would give the 4096-level table 7 its top level, so a
//     hostile packet could put a full-scale sample on air.)
// The local spacing levels[m] - levels[m - 1] is formed by calling this twice
// (with m and m - 1); both reads are bounded the same way.
//
// Take the magnitude of a signed code with codeMagnitude(): negating
// INT32_MIN in int32 is undefined, the unsigned form is not.
// ---------------------------------------------------------------------------
template <class Table>
[[nodiscard]] constexpr auto levelForMagnitude(const Table& table, std::uint32_t magnitude) noexcept
{
    constexpr std::size_t capacity = std::extent_v<decltype(Table::levels)>;
    static_assert(capacity == kLevelTableCapacity, "level tables have a fixed capacity of 4096");
    using Level = std::remove_cvref_t<decltype(table.levels[0])>;
    return magnitude < capacity ? table.levels[magnitude] : Level(0);
}

// |code| as an unsigned value, defined for every int32 including INT32_MIN.
[[nodiscard]] constexpr std::uint32_t codeMagnitude(std::int32_t code) noexcept
{
    const auto bits = static_cast<std::uint32_t>(code);
    return code < 0 ? 0u - bits : bits;
}

// Fills table k of the rule: levels[i] = i up to the knee, then
// levels[i] = levels[i-1] * ratio, one double multiplication rounded to
// nearest per level (the stored value is that double, rounded once more to T
// when T is float), and zeros from levelCount to the capacity. A class index
// outside 0..7 leaves an all-zero table with levelCount 0 and returns false.
template <class T>
bool buildLevelTable(std::size_t tableIndex, LevelTable<T>& table) noexcept;

// The quantizer of one coded channel: the eight level tables plus the two
// step values the decoders keep next to them. Built once by its constructor
// (no allocation, no failure); afterwards the tables are only read, so the
// packet process thread may read them without a lock.
// Only `step` and `stepFloor` are rewritten later, by the bitrate set-up.
//
// A codec state holds three: two on the heap for channels A (first half of a
// block's main section) and B (its second half), each using the table its
// bitrate selects, and one member for channel C (the quad section), which
// always uses table 0.
//
// Large (262,784 bytes for double, 131,712 for float): allocate it on the heap
// or embed it in an aligned object, never on a thread's stack. Not copyable.
template <class T, int N>
struct alignas(64) Quantizer {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>,
                  "quantizers exist in single and double precision only");
    static_assert(N == 1, "only the single-table-set quantizer exists");

    static constexpr T kInitialStep = T(100000);
    static constexpr T kInitialStepFloor = T(1.0 / 32768.0);  // 2^-15

    explicit Quantizer(QuillmuxInstanceConfig* instanceConfig) noexcept;
    Quantizer(const Quantizer&) = delete;
    Quantizer& operator=(const Quantizer&) = delete;

    QuillmuxInstanceConfig* config;  // owner's configuration; kept, not read here
    T step;                          // nominal step; only the version-3 decoder uses it
    LevelTable<T> tables[kLevelTableCount];  // tables[k] serves bitrate class k
    T stepFloor;                     // lower bound of the per-sample step of channels A and B
};

using FloatQuantizer = Quantizer<float, 1>;
using DoubleQuantizer = Quantizer<double, 1>;

extern template struct Quantizer<float, 1>;
extern template struct Quantizer<double, 1>;
extern template bool buildLevelTable<float>(std::size_t, LevelTable<float>&) noexcept;
extern template bool buildLevelTable<double>(std::size_t, LevelTable<double>&) noexcept;

}  // namespace codec
