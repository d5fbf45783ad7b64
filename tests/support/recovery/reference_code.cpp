/*
 * Works out recovery rows the slow way, giving tests expected values to hold against the decoder.
 * Products and quotients come from one pair of tables, filled on first use by a shift-and-add
 * multiply. ReferenceCode turns m into scales and columns, from the shared constants up to m = 6
 * and through refColumnList above that. encodeBlock asks it for each element and lets
 * refApplyElement add the source row into the output. It needs rows of one size, which
 * padNormalPacket produces.
 */
#include "support/recovery/reference_code.h"

#include "recovery/cauchy_code.h"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <stdexcept>

namespace recovery::test {

namespace {

// Adds a * 2^bit for each set bit of b, where adding is XOR. For 0x80 * 2 the one shift gives
// 0x100, which reduces to 0x87.
std::uint8_t shiftAndAddMul(std::uint8_t a, std::uint8_t b)
{
    unsigned product = 0;
    unsigned shifted = a;
    for (int bit = 0; bit < 8; ++bit) {
        if ((b >> bit) & 1u) {
            product ^= shifted;
        }
        shifted <<= 1;
        if (shifted & 0x100u) {
            // Reducing after each shift keeps the value below 256, so the product fits in a byte.
            shifted ^= 0x187u;
        }
    }
    return static_cast<std::uint8_t>(product);
}

// Cached once: the column lists of large m need millions of products.
struct ReferenceField {
    std::vector<std::uint8_t> product = std::vector<std::uint8_t>(65536);
    std::vector<std::uint8_t> inverse = std::vector<std::uint8_t>(256);

    ReferenceField()
    {
        for (unsigned a = 0; a < 256; ++a) {
            for (unsigned b = 0; b < 256; ++b) {
                product[a * 256 + b] = shiftAndAddMul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
                // No b gives 1 for a = 0, so inverse[0] keeps its initial 0 and refDiv by 0 yields
                // 0.
                if (product[a * 256 + b] == 1) {
                    inverse[a] = static_cast<std::uint8_t>(b);
                }
            }
        }
    }
};

const ReferenceField& field()
{
    static const ReferenceField built;
    return built;
}

} // namespace

std::uint8_t refMul(std::uint8_t a, std::uint8_t b)
{
    return field().product[static_cast<std::size_t>(a) * 256 + b];
}

std::uint8_t refInverse(std::uint8_t a)
{
    return field().inverse[a];
}

// Equals the number of sub-block XORs refApplyElement makes for e. For e = 1 the bytes 1, 2, 4 ..
// 128 weigh 8; for e = 2 the last byte wraps to 0x87, so the weight is 7 + 4 = 11.
int refBitWeight(std::uint8_t e)
{
    int weight = 0;
    std::uint8_t value = e;
    for (int q = 0; q < 8; ++q) {
        weight += std::popcount(static_cast<unsigned>(value));
        value = refMul(value, 2);
    }
    return weight;
}

std::vector<std::uint8_t> refColumnList(int m)
{
    static std::map<int, std::vector<std::uint8_t>> cache;
    if (const auto found = cache.find(m); found != cache.end()) {
        return found->second;
    }
    std::vector<bool> excluded(256, false);
    // 0 would make a column of zero elements below the parity row, and 1 is already column 0 in
    // ReferenceCode.
    excluded[0] = excluded[1] = true;
    for (int i = 1; i < m; ++i) {
        // y = x_i would make the divisor x ^ y zero.
        excluded[cauchyX[static_cast<std::size_t>(i - 1)]] = true;
    }
    std::vector<std::pair<int, int>> weighted; // (weight, value)
    for (int y = 0; y < 256; ++y) {
        if (excluded[static_cast<std::size_t>(y)]) {
            continue;
        }
        // The parity row is left out because it adds the same to every column. Scales play no
        // part, being 1 for the m that use this list.
        int weight = 0;
        for (int i = 1; i < m; ++i) {
            const std::uint8_t x = cauchyX[static_cast<std::size_t>(i - 1)];
            weight += refBitWeight(refDiv(static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y)));
        }
        weighted.emplace_back(weight, y);
    }
    // Pairs compare by weight, then by value: (40, 9) comes before (40, 12), and both before (41,
    // 3).
    std::sort(weighted.begin(), weighted.end());
    std::vector<std::uint8_t> list;
    for (const auto& [weight, value] : weighted) {
        list.push_back(static_cast<std::uint8_t>(value));
    }
    cache.emplace(m, list);
    return list;
}

ReferenceCode::ReferenceCode(int m) : m_(m)
{
    if (m < 2 || m > 254) {
        throw std::invalid_argument("m out of range");
    }
    scales_.assign(static_cast<std::size_t>(m), 1);
    if (m <= 6) {
        const auto scales = cauchySmallScales(m);
        // Slot 0 belongs to the parity row and stays 1, so the copy starts at slot 1 and has room
        // for m - 1 scales.
        std::copy(scales.begin(), scales.end(), scales_.begin() + 1);
        const auto columns = cauchySmallColumns(m);
        columns_.assign(columns.begin(), columns.end());
    } else {
        columns_.push_back(1);
        const auto list = refColumnList(m);
        columns_.insert(columns_.end(), list.begin(), list.end());
    }
}

// Row 0 is plain parity; row i >= 1 holds s_i * y_j / (x_i ^ y_j), with x_i stored at index i - 1.
// A j past the column list throws through at(), while i must be below m.
std::uint8_t ReferenceCode::element(int i, int j) const
{
    if (i == 0) {
        return 1;
    }
    const std::uint8_t x = cauchyX[static_cast<std::size_t>(i - 1)];
    const std::uint8_t y = columns_.at(static_cast<std::size_t>(j));
    return refMul(scales_[static_cast<std::size_t>(i)], refDiv(y, static_cast<std::uint8_t>(x ^ y)));
}

// Output sub-block q takes the source sub-blocks whose bits are set in e * 2^q. With e = 3,
// sub-block 0 takes 0 and 1, and sub-block 1 takes 1 and 2. src and dst must not overlap, as later
// sub-blocks would read changed data.
void refApplyElement(std::uint8_t e, const std::uint8_t* src, std::uint8_t* dst, std::size_t rowBytes)
{
    const std::size_t subBytes = rowBytes / 8;
    std::uint8_t selector = e;
    for (std::size_t q = 0; q < 8; ++q) {
        for (std::size_t l = 0; l < 8; ++l) {
            if ((selector >> l) & 1u) {
                for (std::size_t b = 0; b < subBytes; ++b) {
                    dst[q * subBytes + b] ^= src[l * subBytes + b];
                }
            }
        }
        selector = refMul(selector, 2);
    }
}

// Needs at least one normal row, since the row size is taken from the first.
std::vector<Row> encodeBlock(const std::vector<Row>& normalRows, int m)
{
    const std::size_t rowBytes = normalRows.front().size();
    const int k = static_cast<int>(normalRows.size());
    std::vector<Row> recovery(static_cast<std::size_t>(m), Row(rowBytes, 0));
    // Must come before the matrix path, which would scale the single row by element(i, 0) instead
    // of copying it.
    if (k == 1) {
        for (Row& row : recovery) {
            row = normalRows.front();
        }
        return recovery;
    }
    // m = 1 is the parity row alone, for which no Cauchy rows exist.
    const std::optional<ReferenceCode> code = m >= 2 ? std::optional<ReferenceCode>(m) : std::nullopt;
    for (int i = 0; i < m; ++i) {
        Row& out = recovery[static_cast<std::size_t>(i)];
        if (i == 0) {
            for (const Row& row : normalRows) {
                for (std::size_t b = 0; b < rowBytes; ++b) {
                    out[b] ^= row[b];
                }
            }
            continue;
        }
        for (int j = 0; j < k; ++j) {
            refApplyElement(code->element(i, j), normalRows[static_cast<std::size_t>(j)].data(), out.data(),
                            rowBytes);
        }
    }
    return recovery;
}

// The pad length counts its own length bytes. A 1000-byte packet in a 1304-byte row has pad 304 =
// 0x130, so N = 2 and the row ends in 0x01 0x30; in a 1004-byte row the pad is 4, N = 1 and the
// last byte is 4. The length never sits beyond byte 4095, even in a longer row.
Row padNormalPacket(const std::vector<std::uint8_t>& packet, std::size_t rowBytes)
{
    const std::size_t limit = std::min<std::size_t>(rowBytes, 4096);
    if (packet.size() > rowBytes) {
        throw std::invalid_argument("packet longer than the row");
    }
    Row row(rowBytes, 0);
    std::copy(packet.begin(), packet.end(), row.begin());
    // No room is left for a length byte, so byte 1 keeps its bits as they came.
    if (packet.size() >= limit) {
        return row;
    }
    const std::size_t pad = limit - packet.size();
    const std::size_t lengthBytes = pad >= 256 ? 2 : 1;
    row[1] = static_cast<std::uint8_t>(row[1] | (lengthBytes << 2));
    if (lengthBytes == 2) {
        row[limit - 2] = static_cast<std::uint8_t>(pad >> 8);
    }
    row[limit - 1] = static_cast<std::uint8_t>(pad & 0xFF);
    return row;
}

} // namespace recovery::test
