#pragma once
// Plain, obviously-correct forms of the decoder's windowed routines, and the
// fixtures to compare them on random systems: rows of eight sub-blocks at a
// chosen misalignment, random bit matrices, and the GF(2) product that turns
// chosen unknowns into a right-hand side.
#include "recovery/erasure_block.h"

#include <cstdint>
#include <random>
#include <vector>

namespace recovery::test {

// n rows of 8 * subBytes bytes, each starting `offset` bytes into its own
// buffer so unaligned data is exercised, with descriptors and the pointer
// list the solve routines take.
class RowSet {
public:
    RowSet(int n, std::int32_t subBytes, int offset = 0);
    RowSet(const RowSet& other);
    RowSet& operator=(const RowSet&) = delete;

    ErasureBlock* const* rows() { return pointers_.data(); }
    std::uint8_t* subBlock(int bitRow);
    const std::uint8_t* subBlock(int bitRow) const;
    void fillRandom(std::mt19937& rng);
    std::vector<std::uint8_t> bytes() const; // all rows back to back
    int count() const { return n_; }
    std::int32_t subBytes() const { return subBytes_; }

private:
    void bind();

    int n_;
    std::int32_t subBytes_;
    int offset_;
    std::vector<std::vector<std::uint8_t>> storage_;
    std::vector<ErasureBlock> entries_;
    std::vector<ErasureBlock*> pointers_;
};

struct BitMatrix {
    int bitRows = 0;
    std::int32_t words = 0;
    std::vector<std::uint64_t> data;

    BitMatrix(int n, std::int32_t words);
    bool get(int row, int column) const;
    void set(int row, int column, bool value);
};

std::int32_t wordsFor(int n);
BitMatrix randomBitMatrix(int n, std::mt19937& rng);
bool isInvertible(const BitMatrix& matrix);
BitMatrix randomInvertibleBitMatrix(int n, std::mt19937& rng);

// rhs sub-block t = XOR of unknown sub-blocks u with bit (t, u) set.
void multiply(const BitMatrix& matrix, const RowSet& unknowns, RowSet& rhs);

// For q ascending, every lower row r with bit (r, q) takes sub-block q.
void referenceForwardSubstitute(const BitMatrix& matrix, RowSet& rows);
// For columns from the last down, every row above with the bit takes it.
void referenceBackSubstitute(const BitMatrix& matrix, RowSet& rows);

} // namespace recovery::test
