/*
 * Handles GF(2) systems one bit at a time, as a yardstick for faster solve routines. A test draws
 * a BitMatrix, fills a RowSet with unknowns, and lets multiply make the right-hand side; the
 * substitution functions then work on such rows in place. Matrix and rows share one numbering: bit
 * row t is sub-block t % 8 of row t / 8. The substitutions read one side of the diagonal each and
 * take the diagonal itself as ones.
 */
#include "support/recovery/reference_solve.h"

namespace recovery::test {

// The 64 spare bytes make room for the shift, so offset must lie between 0 and 64.
RowSet::RowSet(int n, std::int32_t subBytes, int offset) : n_(n), subBytes_(subBytes), offset_(offset)
{
    storage_.assign(static_cast<std::size_t>(n), std::vector<std::uint8_t>(8 * static_cast<std::size_t>(subBytes) + 64, 0));
    bind();
}

// A member-wise copy would leave the descriptors pointing into the other set's storage. bind()
// aims them at this set's own buffers but also renumbers them, so the source's row values are put
// back afterwards.
RowSet::RowSet(const RowSet& other)
    : n_(other.n_), subBytes_(other.subBytes_), offset_(other.offset_), storage_(other.storage_)
{
    bind();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        entries_[i].row = other.entries_[i].row;
    }
}

// storage_ must be filled first. The descriptors and the pointer list hold raw addresses into the
// vectors, so none of these may be resized afterwards without binding again.
void RowSet::bind()
{
    entries_.resize(static_cast<std::size_t>(n_));
    pointers_.resize(static_cast<std::size_t>(n_));
    for (int i = 0; i < n_; ++i) {
        entries_[static_cast<std::size_t>(i)].data = storage_[static_cast<std::size_t>(i)].data() + offset_;
        entries_[static_cast<std::size_t>(i)].row = static_cast<std::uint8_t>(i);
        pointers_[static_cast<std::size_t>(i)] = &entries_[static_cast<std::size_t>(i)];
    }
}

// Bit row 19 is sub-block 3 of row 2, at 3 * subBytes from that row's start. The row is found by
// position, not by the descriptor's row value.
std::uint8_t* RowSet::subBlock(int bitRow)
{
    return entries_[static_cast<std::size_t>(bitRow / 8)].data + static_cast<std::ptrdiff_t>(bitRow % 8) * subBytes_;
}

const std::uint8_t* RowSet::subBlock(int bitRow) const
{
    return entries_[static_cast<std::size_t>(bitRow / 8)].data + static_cast<std::ptrdiff_t>(bitRow % 8) * subBytes_;
}

void RowSet::fillRandom(std::mt19937& rng)
{
    for (int i = 0; i < n_; ++i) {
        for (std::int32_t b = 0; b < 8 * subBytes_; ++b) {
            entries_[static_cast<std::size_t>(i)].data[b] = static_cast<std::uint8_t>(rng());
        }
    }
}

// Leaves out the offset and the spare bytes, so sets with equal contents but different
// misalignment compare equal.
std::vector<std::uint8_t> RowSet::bytes() const
{
    std::vector<std::uint8_t> all;
    for (int i = 0; i < n_; ++i) {
        const std::uint8_t* data = entries_[static_cast<std::size_t>(i)].data;
        all.insert(all.end(), data, data + 8 * subBytes_);
    }
    return all;
}

BitMatrix::BitMatrix(int n, std::int32_t wordsPerRow)
    : bitRows(8 * n), words(wordsPerRow), data(static_cast<std::size_t>(8 * n * wordsPerRow), 0)
{
}

// Columns run from the lowest bit up: column 70 is bit 6 of the row's second word.
bool BitMatrix::get(int row, int column) const
{
    return ((data[static_cast<std::size_t>(row * words + column / 64)] >> (column % 64)) & 1u) != 0;
}

void BitMatrix::set(int row, int column, bool value)
{
    std::uint64_t& word = data[static_cast<std::size_t>(row * words + column / 64)];
    const std::uint64_t mask = std::uint64_t{1} << (column % 64);
    word = value ? (word | mask) : (word & ~mask);
}

// Rounds up to whole words: n = 8 needs 64 bits and one word, n = 9 needs 72 bits and two.
std::int32_t wordsFor(int n) { return (8 * n + 63) / 64; }

BitMatrix randomBitMatrix(int n, std::mt19937& rng)
{
    BitMatrix matrix(n, wordsFor(n));
    std::uniform_int_distribution<std::uint64_t> any;
    for (auto& word : matrix.data) {
        word = any(rng); // spare columns get junk too: they must never matter
    }
    return matrix;
}

// Gaussian elimination on a copy; the matrix is invertible exactly when each column finds a pivot.
// Clearing below the pivot is enough to decide that, so rows above are left alone.
bool isInvertible(const BitMatrix& matrix)
{
    BitMatrix work = matrix;
    const int size = matrix.bitRows;
    for (int column = 0; column < size; ++column) {
        int pivot = -1;
        // Rows above this one already serve as pivots for earlier columns, so the search starts at
        // the diagonal.
        for (int r = column; r < size && pivot < 0; ++r) {
            if (work.get(r, column)) {
                pivot = r;
            }
        }
        if (pivot < 0) {
            return false;
        }
        for (int w = 0; w < work.words; ++w) {
            std::swap(work.data[static_cast<std::size_t>(pivot * work.words + w)],
                      work.data[static_cast<std::size_t>(column * work.words + w)]);
        }
        for (int r = column + 1; r < size; ++r) {
            if (work.get(r, column)) {
                for (int w = 0; w < work.words; ++w) {
                    work.data[static_cast<std::size_t>(r * work.words + w)] ^=
                        work.data[static_cast<std::size_t>(column * work.words + w)];
                }
            }
        }
    }
    return true;
}

// Draws until one fits. Roughly 29% of random square bit matrices are invertible, so three or four
// draws are usual.
BitMatrix randomInvertibleBitMatrix(int n, std::mt19937& rng)
{
    for (;;) {
        BitMatrix candidate = randomBitMatrix(n, rng);
        if (isInvertible(candidate)) {
            return candidate;
        }
    }
}

// Earlier contents of rhs don't matter, as each output is cleared first. For the same reason rhs
// must not be the same set as unknowns, and both need equal subBytes.
void multiply(const BitMatrix& matrix, const RowSet& unknowns, RowSet& rhs)
{
    const std::int32_t subBytes = unknowns.subBytes();
    for (int t = 0; t < matrix.bitRows; ++t) {
        std::uint8_t* out = rhs.subBlock(t);
        std::fill(out, out + subBytes, 0);
        for (int u = 0; u < matrix.bitRows; ++u) {
            if (matrix.get(t, u)) {
                const std::uint8_t* in = unknowns.subBlock(u);
                for (std::int32_t b = 0; b < subBytes; ++b) {
                    out[b] ^= in[b];
                }
            }
        }
    }
}

namespace {

// Target and source must differ, or the sub-block would cancel itself to zero.
void xorSubBlock(RowSet& rows, int target, int source)
{
    std::uint8_t* out = rows.subBlock(target);
    const std::uint8_t* in = rows.subBlock(source);
    for (std::int32_t b = 0; b < rows.subBytes(); ++b) {
        out[b] ^= in[b];
    }
}

} // namespace

// Ascending order matters: sub-block q is final before it is passed on. With bits (1, 0) and (2,
// 1) set, sub-block 1 takes 0 first, so sub-block 2 receives both.
void referenceForwardSubstitute(const BitMatrix& matrix, RowSet& rows)
{
    for (int q = 0; q < matrix.bitRows; ++q) {
        for (int r = q + 1; r < matrix.bitRows; ++r) {
            if (matrix.get(r, q)) {
                xorSubBlock(rows, r, q);
            }
        }
    }
}

// The mirror case: a sub-block has taken everything from later columns before it is added to the
// rows above. Column 0 has no rows above it, so the loop ends at 1.
void referenceBackSubstitute(const BitMatrix& matrix, RowSet& rows)
{
    for (int column = matrix.bitRows - 1; column >= 1; --column) {
        for (int r = column - 1; r >= 0; --r) {
            if (matrix.get(r, column)) {
                xorSubBlock(rows, r, column);
            }
        }
    }
}

} // namespace recovery::test
