#pragma once
// A test-only model of the recovery code, written independently of the
// decoder: its own carry-less field arithmetic, its own construction of the
// Cauchy elements and the per-m column lists, and an encoder that applies
// each element to a row as the 8 x 8 bit matrix acting on the row's eight
// sub-blocks. Only the raw x / scale / column lists are shared with the
// production constants (they are data, checked against published values).
#include <cstdint>
#include <vector>

namespace recovery::test {

using Row = std::vector<std::uint8_t>;

// a * b modulo x^8 + x^7 + x^2 + x + 1, by shift and add.
std::uint8_t refMul(std::uint8_t a, std::uint8_t b);
// 1 / a by search; 0 for a = 0.
std::uint8_t refInverse(std::uint8_t a);
inline std::uint8_t refDiv(std::uint8_t n, std::uint8_t d) { return refMul(n, refInverse(d)); }

// One bits over the eight bytes e * 2^q.
int refBitWeight(std::uint8_t e);

// y_1 .. y_(255-m) for m >= 7 by the rule: the values outside
// {0, 1, x_1 .. x_(m-1)} in ascending column weight, ties by value.
std::vector<std::uint8_t> refColumnList(int m);

// The code's element M[i][j] for a block of m recovery rows (any k).
class ReferenceCode {
public:
    explicit ReferenceCode(int m);
    std::uint8_t element(int i, int j) const;
    int m() const { return m_; }

private:
    int m_;
    std::vector<std::uint8_t> columns_; // y_j, j = 0 ..
    std::vector<std::uint8_t> scales_;  // s_i, i = 0 .. m-1
};

// dst ^= e * src, with e acting on the eight sub-blocks of the rows.
void refApplyElement(std::uint8_t e, const std::uint8_t* src, std::uint8_t* dst, std::size_t rowBytes);

// The m recovery rows of a block whose k normal rows are given, already
// padded to one row size. k = 1 sends plain copies; m = 1 plain parity.
std::vector<Row> encodeBlock(const std::vector<Row>& normalRows, int m);

// The stored copy of a normal packet of length L padded to rowBytes: N in
// byte 1 bits 3-2, zeros, then the pad length big-endian at the row's end.
Row padNormalPacket(const std::vector<std::uint8_t>& packet, std::size_t rowBytes);

} // namespace recovery::test
