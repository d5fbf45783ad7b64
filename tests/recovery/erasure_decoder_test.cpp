/*
 * Runs the erasure decoder end to end: it encodes random packets with the reference encoder, drops
 * some rows, hands k of the remaining ones to the decoder and compares every result with the
 * originals. EncodedBlock keeps the originals, GivenRows holds the copies that the decoder
 * overwrites, and expectRebuilt works out which missing row each recovery entry must now hold.
 * Rows 0 to k - 1 are normal and k to k + m - 1 are recovery rows. Further tests cover the order
 * of the entry checks, the parity path by itself and which parts of the work area a decode
 * touches.
 */
#include "recovery/erasure_decoder.h"

#include "recovery/row_padding.h"
#include "support/recovery/reference_code.h"

#include "support/recovery/kernel_variants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>

namespace recovery {
namespace {

// Each test runs once per XOR kernel variant.
class ErasureDecoderTest : public test::KernelVariantTest {};
QUILL_FOR_EVERY_KERNEL_VARIANT(ErasureDecoderTest);

using test::Row;

// One block: k normal packets padded to the row size, the m recovery rows
// the reference encoder computes from them, and the buffers handed to the
// decoder (copies, so the originals stay for comparison).
class EncodedBlock {
public:
    EncodedBlock(int k, int m, int rowBytes, std::mt19937& rng) : k_(k), m_(m), rowBytes_(rowBytes)
    {
        // At least 2 bytes, because byte 1 is masked below. The upper end is inclusive, so a
        // packet may also fill its row completely.
        std::uniform_int_distribution<int> length(2, rowBytes);
        for (int i = 0; i < k; ++i) {
            Row packet(static_cast<std::size_t>(length(rng)));
            for (auto& b : packet) {
                b = static_cast<std::uint8_t>(rng());
            }
            packet[1] &= static_cast<std::uint8_t>(~0x0Cu); // the wire carries no padding count
            lengths_.push_back(static_cast<int>(packet.size()));
            packets_.push_back(packet);
            normal_.push_back(test::padNormalPacket(packet, static_cast<std::size_t>(rowBytes)));
        }
        // The recovery rows are computed from the padded rows, not from the packets, so the
        // decoder rebuilds padding as well.
        recovery_ = test::encodeBlock(normal_, m);
    }

    int k() const { return k_; }
    int m() const { return m_; }
    int rowBytes() const { return rowBytes_; }
    // Takes a block-wide row number: with k = 10, row 12 is recovery row 2. Numbers of k + m or
    // more are not caught here, so callers must stay below.
    const Row& row(int number) const
    {
        return number < k_ ? normal_[static_cast<std::size_t>(number)] : recovery_[static_cast<std::size_t>(number - k_)];
    }
    // The packet as it was before padding, with the masked byte 1; row() returns the padded form
    // of the same data.
    const Row& packet(int i) const { return packets_[static_cast<std::size_t>(i)]; }
    int packetLength(int i) const { return lengths_[static_cast<std::size_t>(i)]; }

private:
    int k_;
    int m_;
    int rowBytes_;
    std::vector<int> lengths_;
    std::vector<Row> packets_;
    std::vector<Row> normal_;
    std::vector<Row> recovery_;
};

// The caller's side of a decode: 256 descriptors, each row copied into its
// own buffer one byte off alignment.
class GivenRows {
public:
    // Entry i describes rowNumbers[i]; entries past the end of the list keep their default values.
    // The descriptors point into buffers_, so a copy of this object would still refer to the
    // buffers of the first one.
    GivenRows(const EncodedBlock& block, const std::vector<int>& rowNumbers) : entries_(256)
    {
        for (std::size_t i = 0; i < rowNumbers.size(); ++i) {
            const Row& source = block.row(rowNumbers[i]);
            buffers_.emplace_back(source.size() + 1, 0);
            std::copy(source.begin(), source.end(), buffers_.back().begin() + 1);
        }
        for (std::size_t i = 0; i < rowNumbers.size(); ++i) {
            entries_[i].data = buffers_[i].data() + 1;
            // The descriptor stores the row number in one byte, which is enough for numbers up to
            // 255, the last row of a full block with k + m = 256.
            entries_[i].row = static_cast<std::uint8_t>(rowNumbers[i]);
        }
    }

    ErasureBlock* entries() { return entries_.data(); }
    const ErasureBlock& entry(std::size_t i) const { return entries_[i]; }
    // Reads through the descriptor's pointer, as a caller of the decoder would. rowBytes must not
    // exceed the length of the copied row.
    Row bytes(std::size_t i, int rowBytes) const
    {
        return Row(entries_[i].data, entries_[i].data + rowBytes);
    }

private:
    std::vector<Row> buffers_;
    std::vector<ErasureBlock> entries_;
};

// After a successful decode: the i-th given recovery entry holds the i-th
// smallest missing normal row and says so; given normal entries unchanged.
void expectRebuilt(const EncodedBlock& block, const std::vector<int>& given, const GivenRows& rows,
                   const std::string& context)
{
    // Only normal rows count as present; the recovery rows in the list say nothing about which
    // normal row is gone.
    std::vector<bool> present(static_cast<std::size_t>(block.k()), false);
    for (int row : given) {
        if (row < block.k()) {
            present[static_cast<std::size_t>(row)] = true;
        }
    }
    std::vector<int> missing;
    // Walking upwards leaves the list sorted, and the pairing below depends on that.
    for (int row = 0; row < block.k(); ++row) {
        if (!present[static_cast<std::size_t>(row)]) {
            missing.push_back(row);
        }
    }
    std::size_t nextMissing = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const ErasureBlock& entry = rows.entry(i);
        if (given[i] < block.k()) {
            // A fatal assertion leaves only this helper, so the calling test goes on with its next
            // case.
            ASSERT_EQ(entry.row, given[i]) << context;
            ASSERT_EQ(rows.bytes(i, block.rowBytes()), block.row(given[i])) << context;
            continue;
        }
        ASSERT_LT(nextMissing, missing.size()) << context;
        // Pairing follows the order of the entries, not the recovery row numbers. With k = 6 and
        // given rows 0, 2, 3, 5, 9, 7 the missing rows are 1 and 4: row 9 comes first and becomes
        // row 1, row 7 becomes row 4.
        const int expectedRow = missing[nextMissing++];
        ASSERT_EQ(entry.row, expectedRow) << context << ", entry " << i;
        const Row rebuilt = rows.bytes(i, block.rowBytes());
        ASSERT_EQ(rebuilt, block.row(expectedRow)) << context << ", entry " << i << " (row " << expectedRow << ")";
        // The packet comes back out of its padded row.
        const int length = restoredPacketLength(rebuilt.data(), static_cast<std::uint32_t>(rebuilt.size()));
        // Has to pass before the next line, which uses the length to cut the packet out of the
        // row; a length beyond the row would read past its end.
        ASSERT_EQ(length, block.packetLength(expectedRow)) << context;
        Row packet(rebuilt.begin(), rebuilt.begin() + length);
        // A padded row has its padding count in these two bits, while the stored packet has them
        // cleared.
        packet[1] &= static_cast<std::uint8_t>(~0x0Cu);
        ASSERT_EQ(packet, block.packet(expectedRow)) << context;
    }
}

enum class GivenOrder { Ascending, Shuffled, Interleaved };

// Picks k rows that are enough to decode: k - lost normal ones and lost recovery ones. lost must
// not exceed k or m; a larger value than m would make the resize below append zeros, which name
// normal row 0.
std::vector<int> chooseGivenRows(const EncodedBlock& block, int lost, GivenOrder order, std::mt19937& rng)
{
    std::vector<int> normal(static_cast<std::size_t>(block.k()));
    std::iota(normal.begin(), normal.end(), 0);
    // Shuffling before the cut makes the kept rows a random subset; the order in which they are
    // handed over is decided afterwards.
    std::shuffle(normal.begin(), normal.end(), rng);
    normal.resize(static_cast<std::size_t>(block.k() - lost));
    std::vector<int> recovery(static_cast<std::size_t>(block.m()));
    std::iota(recovery.begin(), recovery.end(), block.k());
    std::shuffle(recovery.begin(), recovery.end(), rng);
    recovery.resize(static_cast<std::size_t>(lost));

    std::vector<int> given;
    switch (order) {
    case GivenOrder::Ascending:
        std::sort(normal.begin(), normal.end());
        std::sort(recovery.begin(), recovery.end());
        given = normal;
        given.insert(given.end(), recovery.begin(), recovery.end());
        break;
    case GivenOrder::Shuffled:
        given = normal;
        given.insert(given.end(), recovery.begin(), recovery.end());
        std::shuffle(given.begin(), given.end(), rng);
        break;
    case GivenOrder::Interleaved:
        // Recovery rows first where they alternate, the descending ones
        // before the ascending normal ones.
        std::sort(normal.begin(), normal.end());
        std::sort(recovery.rbegin(), recovery.rend());
        // Runs to the longer of the two lists, so the rest of it follows once the shorter one is
        // used up. Normal rows 0, 2, 4 and recovery rows 8, 6 give 8, 0, 6, 2, 4.
        for (std::size_t i = 0; i < std::max(normal.size(), recovery.size()); ++i) {
            if (i < recovery.size()) {
                given.push_back(recovery[i]);
            }
            if (i < normal.size()) {
                given.push_back(normal[i]);
            }
        }
        break;
    }
    return given;
}

struct RoundTripShape {
    int k;
    int m;
    int rowBytes;
    std::vector<int> lossCounts; // empty: every count from 1 to min(k, m)
};

// Every shape and loss count decodes exactly: from the smallest block up to
// k + m = 256, both solve strategies (4 and 5 missing), one- and two-word bit
// rows, the fixed and the computed code rows, k = 1 (copies) and m = 1
// (parity), sub-blocks of 1, 3, 5, 125, 128, 129 and 512 bytes.
TEST_P(ErasureDecoderTest, RoundTripsRebuildEveryMissingRow)
{
    // A sub-block is an eighth of the row: 1000 bytes give 125, 1032 give 129 and 4096 give 512.
    // In terms of bit rows, 8 missing rows need 64 bits, one word, and 9 need 72 bits, two words.
    // Sizes that are not a multiple of 8, such as 12, appear only with m = 1.
    const std::vector<RoundTripShape> shapes = {
        {2, 2, 8, {}},       {2, 2, 24, {}},      {3, 3, 16, {}},       {4, 4, 1000, {}},    {6, 4, 40, {}},
        {10, 5, 1024, {}},   {12, 6, 1032, {}},   {9, 7, 56, {}},       {20, 8, 8, {}},      {40, 9, 24, {}},
        {30, 12, 96, {}},    {8, 5, 4096, {3, 5}}, {64, 16, 64, {1, 4, 5, 8, 9, 11, 12, 16}},
        {96, 24, 1024, {1, 5, 13, 24}},           {200, 56, 64, {1, 4, 5, 9, 24, 56}},
        {128, 128, 8, {1, 5, 64, 128}},           {2, 254, 16, {1, 2}}, {254, 2, 8, {1, 2}},
        {20, 236, 8, {5, 20}},                    {1, 5, 16, {1}},      {7, 1, 12, {1}},     {250, 1, 8, {1}},
    };
    std::mt19937 rng(30);
    // One work area serves all decodes and is not cleared in between, so leftovers of a larger
    // block must not affect a smaller one.
    auto work = std::make_unique<ErasureWorkArea>();
    for (const RoundTripShape& shape : shapes) {
        const EncodedBlock block(shape.k, shape.m, shape.rowBytes, rng);
        std::vector<int> lossCounts = shape.lossCounts;
        if (lossCounts.empty()) {
            lossCounts.resize(static_cast<std::size_t>(std::min(shape.k, shape.m)));
            std::iota(lossCounts.begin(), lossCounts.end(), 1);
        }
        for (int lost : lossCounts) {
            for (GivenOrder order : {GivenOrder::Ascending, GivenOrder::Shuffled, GivenOrder::Interleaved}) {
                const std::vector<int> given = chooseGivenRows(block, lost, order, rng);
                // Fresh copies for each run, because the decoder overwrites the recovery rows; the
                // block itself stays the same for all loss counts and orders.
                GivenRows rows(block, given);
                const std::string context = "k " + std::to_string(shape.k) + " m " + std::to_string(shape.m) +
                                            " B " + std::to_string(shape.rowBytes) + " lost " +
                                            std::to_string(lost) + " order " + std::to_string(static_cast<int>(order));
                ASSERT_EQ(decodeErasures(*work, shape.k, shape.m, rows.entries(), shape.rowBytes), 0) << context;
                expectRebuilt(block, given, rows, context);
            }
        }
    }
}

// What a call must leave behind: no change at all, which applies to refusals and to blocks with
// nothing missing; the first entry renumbered with its bytes kept; or the missing rows rebuilt in
// the recovery entries.
enum class Outcome { Untouched, FirstRenamedToZero, Rebuilt };

// The parts of the work area a decode may write.
struct WorkAreaSnapshot {
    std::vector<std::uint8_t> matrixRows;
    std::vector<std::uint64_t> bitMatrix;
    std::vector<std::uint8_t> scratch;

    // Copies the contents, since a later decode overwrites the work area in place. The defaulted
    // comparison then checks all three parts, so a part added to the snapshot is compared without
    // further code.
    explicit WorkAreaSnapshot(const ErasureWorkArea& work)
        : matrixRows(work.matrixRows.begin(), work.matrixRows.end()),
          bitMatrix(work.bitMatrix.begin(), work.bitMatrix.end()), scratch(work.scratch.begin(), work.scratch.end())
    {
    }
    bool operator==(const WorkAreaSnapshot&) const = default;
};

// k, m and blockBytes are passed to the decoder as they stand, valid or not; given lists the row
// numbers written into the descriptors.
struct EntryCase {
    std::string name;
    int k;
    int m;
    int blockBytes;
    std::vector<int> given;
    int result;
    Outcome outcome;
};

// Every path and check of the entry, in its order: the size test first, the
// count tests before anything is indexed, k = 1, m = 1, nothing missing, the
// multiple-of-8 test only when a row is missing.
TEST_P(ErasureDecoderTest, EntryChecksAndSpecialPaths)
{
    // The upper end is excluded: rowsUpTo(0, 20) gives the rows 0 to 19.
    auto rowsUpTo = [](int from, int to) {
        std::vector<int> rows(static_cast<std::size_t>(to - from));
        std::iota(rows.begin(), rows.end(), from);
        return rows;
    };
    std::vector<int> oneMissingOf200 = rowsUpTo(0, 200);
    // Row 17 gives way to row 233, recovery row 33 of a block with k = 200. The same list serves m
    // = 56 and m = 57, so only k + m decides between decoding and refusal.
    oneMissingOf200[17] = 200 + 33;
    std::vector<int> allRecovery128 = rowsUpTo(128, 256);

    // Several cases fix the order of the checks. 4097 bytes fail even for k = 1 and m = 1, where
    // 12 bytes are accepted, so the size limit comes before those paths. 1004 is not a multiple of
    // 8, and passes only while no row is missing.
    const std::vector<EntryCase> cases = {
        {"4096 bytes are served", 3, 2, 4096, {0, 3, 4}, 0, Outcome::Rebuilt},
        {"4097 bytes are refused", 3, 2, 4097, {0, 3, 4}, -1, Outcome::Untouched},
        {"4097 bytes are refused also with k = 1", 1, 2, 4097, {2}, -1, Outcome::Untouched},
        {"4097 bytes are refused also with m = 1", 3, 1, 4097, {0, 1, 3}, -1, Outcome::Untouched},
        {"a negative size is refused", 3, 2, -8, {0, 3, 4}, -1, Outcome::Untouched},
        {"k = 1 renames its row to 0 and keeps the bytes, any size", 1, 4, 12, {3}, 0, Outcome::FirstRenamedToZero},
        {"m = 1 takes the parity path, any size", 10, 1, 12, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10}, 0, Outcome::Rebuilt},
        {"nothing missing changes nothing", 20, 236, 8, rowsUpTo(0, 20), 0, Outcome::Untouched},
        {"nothing missing but k + m = 257 is refused", 20, 237, 8, rowsUpTo(0, 20), -1, Outcome::Untouched},
        {"k + m = 256 decodes", 200, 56, 8, oneMissingOf200, 0, Outcome::Rebuilt},
        {"k + m = 257 is refused", 200, 57, 8, oneMissingOf200, -1, Outcome::Untouched},
        {"a size not a multiple of 8 is refused when a row is missing", 4, 2, 1004, {0, 1, 2, 4}, -1, Outcome::Untouched},
        {"a size not a multiple of 8 is fine when nothing is missing", 4, 2, 1004, {0, 1, 2, 3}, 0, Outcome::Untouched},
        {"the given order decides the pairing", 6, 4, 16, {0, 2, 3, 5, 9, 7}, 0, Outcome::Rebuilt},
        {"recovery rows k + 3 then k + 1", 10, 4, 16, {0, 1, 2, 3, 4, 5, 6, 9, 13, 11}, 0, Outcome::Rebuilt},
        {"four missing rows: direct strategy", 10, 5, 24, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13}, 0, Outcome::Rebuilt},
        {"five missing rows: windowed strategy", 10, 5, 24, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}, 0, Outcome::Rebuilt},
        {"all 128 rows rebuilt from recovery rows alone", 128, 128, 8, allRecovery128, 0, Outcome::Rebuilt},
        {"smallest rows: 8 bytes", 5, 3, 8, {0, 5, 2, 7, 6}, 0, Outcome::Rebuilt},
        {"a row number of k + m or more is refused", 4, 2, 8, {0, 1, 2, 6}, -1, Outcome::Untouched},
        {"a recovery row given twice is refused", 4, 2, 8, {0, 1, 4, 4}, -1, Outcome::Untouched},
        {"a normal row given twice is refused", 4, 2, 8, {0, 0, 1, 4}, -1, Outcome::Untouched},
        {"k = 0 is refused", 0, 2, 8, {}, -1, Outcome::Untouched},
        {"m = 0 is refused", 3, 0, 8, {0, 1, 2}, -1, Outcome::Untouched},
    };
    std::mt19937 rng(31);
    auto work = std::make_unique<ErasureWorkArea>();
    for (const EntryCase& c : cases) {
        // Encode with a shape the reference encoder accepts; the buffers keep
        // the block's bytes even where the decoder must refuse the shape.
        const int encodeK = std::max(c.k, 1);
        // Brings the shape back into range: k = 200 with m = 57 is encoded with m = 56, and m = 0
        // with m = 1. Shapes that the decoder accepts are not changed, so their recovery rows
        // match the call.
        const int encodeM = std::clamp(c.m, 1, 256 - encodeK);
        const int encodeBytes = std::max(c.blockBytes, 8);
        std::vector<int> encodable = c.given;
        for (int& row : encodable) {
            // Only picks a buffer that exists: row 6 of a block with k = 4 and m = 2 takes the
            // bytes of row 5. The descriptor gets its real number back after the copy.
            row = std::min(row, encodeK + encodeM - 1);
        }
        const EncodedBlock block(encodeK, encodeM, encodeBytes, rng);
        GivenRows rows(block, encodable);
        for (std::size_t i = 0; i < c.given.size(); ++i) {
            rows.entries()[i].row = static_cast<std::uint8_t>(c.given[i]);
        }
        std::vector<Row> before;
        for (std::size_t i = 0; i < c.given.size(); ++i) {
            before.push_back(rows.bytes(i, encodeBytes));
        }

        // Taken right before the call, as the work area still holds what earlier cases left in it.
        const WorkAreaSnapshot workBefore(*work);
        EXPECT_EQ(decodeErasures(*work, c.k, c.m, rows.entries(), c.blockBytes), c.result) << c.name;
        switch (c.outcome) {
        case Outcome::Untouched:
            // A refused call must not have renumbered or XORed anything on its way to the refusal,
            // so both the row numbers and the bytes are compared.
            for (std::size_t i = 0; i < c.given.size(); ++i) {
                EXPECT_EQ(rows.entry(i).row, c.given[i]) << c.name;
                EXPECT_EQ(rows.bytes(i, encodeBytes), before[i]) << c.name;
            }
            EXPECT_TRUE(WorkAreaSnapshot(*work) == workBefore) << c.name << ": the work area is untouched too";
            break;
        case Outcome::FirstRenamedToZero:
            EXPECT_EQ(rows.entry(0).row, 0) << c.name;
            EXPECT_EQ(rows.bytes(0, encodeBytes), before[0]) << c.name;
            break;
        case Outcome::Rebuilt:
            expectRebuilt(block, c.given, rows, c.name);
            break;
        }
    }
}

struct ParityCase {
    std::string name;
    std::vector<int> given; // k = given.size(); a row of k or more is the parity row
    int blockBytes;
    int expectedRow;        // -1: nothing changes
};

// m = 1: the parity row XOR the other given rows, whatever their order.
TEST_P(ErasureDecoderTest, SingleParityRecovery)
{
    const std::vector<ParityCase> cases = {
        {"k = 2: one two-input pass", {2, 1}, 16, 0},
        {"k = 3: one three-input pass", {0, 3, 2}, 16, 1},
        {"k = 4: three-input then two-input pass", {3, 4, 0, 1}, 16, 2},
        {"13 bytes: a word and a 5-byte tail", {0, 3, 2}, 13, 1},
        {"4096 bytes", {1, 3, 0}, 4096, 2},
        {"all normal rows present", {0, 1, 2}, 16, -1},
        {"zero bytes: only the row number changes", {0, 3, 2}, 0, 1},
    };
    std::mt19937 rng(32);
    for (const ParityCase& c : cases) {
        const int k = static_cast<int>(c.given.size());
        std::vector<Row> buffers;
        // One descriptor more than the decoder is told about. Its random bytes would spoil the XOR
        // if the loop ran one entry too far.
        std::vector<ErasureBlock> entries(static_cast<std::size_t>(k) + 1);
        for (int i = 0; i <= k; ++i) {
            // The additional byte shows a write past the end of the row, and gives the case of
            // zero bytes a buffer that is not empty.
            Row buffer(static_cast<std::size_t>(c.blockBytes) + 1);
            for (auto& b : buffer) {
                b = static_cast<std::uint8_t>(rng());
            }
            buffers.push_back(buffer);
        }
        for (int i = 0; i <= k; ++i) {
            entries[static_cast<std::size_t>(i)].data = buffers[static_cast<std::size_t>(i)].data();
            entries[static_cast<std::size_t>(i)].row = static_cast<std::uint8_t>(i < k ? c.given[static_cast<std::size_t>(i)] : 77);
        }
        const std::vector<Row> before = buffers;
        Row expected(static_cast<std::size_t>(c.blockBytes), 0);
        int parityIndex = -1;
        for (int i = 0; i < k; ++i) {
            // The first given row numbered k or more is the parity row, and its buffer receives
            // the result. For 3, 4, 0, 1 with k = 4 that is index 1, which must end up as row 2.
            if (c.given[static_cast<std::size_t>(i)] >= k && parityIndex < 0) {
                parityIndex = i;
            }
            for (int b = 0; b < c.blockBytes; ++b) {
                // The parity row is the XOR of all k normal rows, so XORing it with those still
                // present cancels them and leaves the missing one.
                expected[static_cast<std::size_t>(b)] ^= before[static_cast<std::size_t>(i)][static_cast<std::size_t>(b)];
            }
        }

        decodeSingleParity(k, entries.data(), c.blockBytes);
        for (int i = 0; i <= k; ++i) {
            const auto index = static_cast<std::size_t>(i);
            if (i == parityIndex) {
                EXPECT_EQ(entries[index].row, c.expectedRow) << c.name;
                EXPECT_EQ(Row(buffers[index].begin(), buffers[index].begin() + c.blockBytes), expected) << c.name;
                EXPECT_EQ(buffers[index].back(), before[index].back()) << c.name << ": the byte after the row";
            } else {
                // Compares the whole buffer including the additional byte, and also covers the
                // extra descriptor at index k. When no parity row is given, every entry takes this
                // branch.
                EXPECT_EQ(buffers[index], before[index]) << c.name << ": entry " << i << " is only read";
            }
        }
        if (c.expectedRow < 0) {
            // Checks the case itself: a case that expects no change must not contain a parity row.
            EXPECT_LT(parityIndex, 0);
        }
    }
}

} // namespace
} // namespace recovery

namespace recovery {
namespace {

struct WorkAreaUseCase {
    std::string name;
    int k;
    int m;
    int lost;
    bool usesScratch;    // the window tables exist from five missing rows on
    bool usesMatrixRows; // only m of 7 or more computes its rows
};

// The direct strategy never binds or fills the window tables, and the fixed
// tables of m up to 6 need no computed rows: those parts of the work area are
// left as they were.
TEST_P(ErasureDecoderTest, WorkAreaPartsAreUsedOnlyByTheirStrategy)
{
    // The two conditions are independent, so the four cases cover each combination of missing rows
    // (4 or 5) and m (5 or 7).
    const std::vector<WorkAreaUseCase> cases = {
        {"four missing, m = 5", 10, 5, 4, false, false},
        {"five missing, m = 5", 10, 5, 5, true, false},
        {"four missing, m = 7", 10, 7, 4, false, true},
        {"five missing, m = 7", 10, 7, 5, true, true},
    };
    std::mt19937 rng(33);
    auto work = std::make_unique<ErasureWorkArea>();
    for (const WorkAreaUseCase& c : cases) {
        // Known fill values make any write show up as a differing byte. The fill is repeated for
        // each case because the work area is shared and the case before may have written to it.
        std::fill(work->matrixRows.begin(), work->matrixRows.end(), std::uint8_t{0xA5});
        std::fill(work->scratch.begin(), work->scratch.end(), std::uint8_t{0x5A});
        const EncodedBlock block(c.k, c.m, 64, rng);
        std::vector<int> given;
        // Drops the normal rows 0 to lost - 1 and replaces them with the first recovery rows: for
        // lost = 4 and k = 10 the list is 4 to 9, then 10 to 13.
        for (int row = c.lost; row < c.k; ++row) {
            given.push_back(row);
        }
        for (int j = 0; j < c.lost; ++j) {
            given.push_back(c.k + j);
        }
        GivenRows rows(block, given);
        ASSERT_EQ(decodeErasures(*work, c.k, c.m, rows.entries(), 64), 0) << c.name;
        expectRebuilt(block, given, rows, c.name);
        // One differing byte is enough, because a decode fills only part of the area: the two
        // tables take 22 sub-blocks of 64 / 8 = 8 bytes, 176 bytes in all.
        const bool scratchChanged =
            std::any_of(work->scratch.begin(), work->scratch.end(), [](std::uint8_t b) { return b != 0x5A; });
        const bool matrixRowsChanged =
            std::any_of(work->matrixRows.begin(), work->matrixRows.end(), [](std::uint8_t b) { return b != 0xA5; });
        EXPECT_EQ(scratchChanged, c.usesScratch) << c.name;
        EXPECT_EQ(matrixRowsChanged, c.usesMatrixRows) << c.name;
    }
}

} // namespace
} // namespace recovery
