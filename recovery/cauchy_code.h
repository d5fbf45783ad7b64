#pragma once
// The constants of the recovery code: a systematic Cauchy Reed-Solomon code
// over GF(256). A block of k normal rows D_j carries m recovery rows
//   R_i = XOR over j of M[i][j] * D_j,   M[i][j] = s_i * y_j / (x_i + y_j),
// with x_0 = 0 and s_0 = 1 (row 0 is all ones: plain parity). Rows 1..m-1 are
// "stored rows": for m = 2..6 they are fixed tables with their own scales and
// column values; for m >= 7 every scale is 1, y_0 = 1 and y_1.. come from a
// per-m list. Every value here is part of the wire contract with the encoder.
//
// All tables are process-wide, built once on first use, never freed.
#include <array>
#include <cstdint>
#include <span>

namespace recovery {

inline constexpr int kMaxBlockRows = 256; // k + m never exceeds this
inline constexpr int kFirstComputedM = 7;  // m from here on uses computed rows

// x_1 .. x_254 (a permutation of 2..255).
extern const std::array<std::uint8_t, 254> cauchyX;

// The raw lists behind the fixed tables, m = 2..6: s_1..s_(m-1) and
// y_0..y_(255-m).
std::span<const std::uint8_t> cauchySmallScales(int m);
std::span<const std::uint8_t> cauchySmallColumns(int m);

// Number of one bits in the eight bytes e * 2^q, q = 0..7: the count of
// sub-block XORs that applying e to a row costs.
int bitWeight(std::uint8_t e);

struct CauchyConstants {
    static constexpr std::size_t kSmallTablesBytes = 3770;
    static constexpr std::size_t kColumnListBytes = 30876;

    std::array<std::uint8_t, 256> inverse{};                 // 1 / a, entry 0 = 0
    std::array<std::uint8_t, kSmallTablesBytes> smallTables{}; // m = 2..6, back to back
    std::array<std::uint8_t, kColumnListBytes> columnLists{};  // m = 7..254, back to back

    // Stored rows of m = 2..6: m - 1 rows of 256 - m bytes, recovery index 1 first.
    const std::uint8_t* smallTable(int m) const;
    static constexpr int smallTableStride(int m) { return 256 - m; }

    // y_1 .. y_(255-m) of m = 7..254.
    std::span<const std::uint8_t> columnList(int m) const;
};

// Built on the first call (thread-safe), immutable afterwards.
const CauchyConstants& cauchyConstants();

// The m - 1 stored rows of m >= 7 for k columns, k bytes each, back to back
// into out ((m - 1) * k bytes): M[i][0] = 1 / (x_i + 1), M[i][j] =
// y_j / (x_i + y_j). Needs k + m <= 256.
void computeCauchyRows(int k, int m, std::uint8_t* out);

// Stored row recoveryIndex (1 .. m - 1) alone of m >= 7 for k columns: k
// bytes into out. A decode computes only the rows of the recovery rows it got.
void computeCauchyRow(int k, int m, int recoveryIndex, std::uint8_t* out);

} // namespace recovery
