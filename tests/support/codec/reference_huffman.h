#pragma once
// Test-only code construction, written apart from the decoders' so that one
// mistake cannot hide in both: the encoder side of the round trips builds its
// code book here.
//
// Where the decoders use a binary heap (versions 1-3) or a sorted ring
// (version 0), this builds the same Huffman code by the two-queue method:
// the leaves stably sorted by weight, the merged nodes in a FIFO (their
// weights never decrease), the lighter front taken first and, at equal
// weight, the older entry (every leaf is older than every merged node). The
// first entry taken becomes the 0-branch. The codes are read off with an
// explicit stack rather than recursion.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <deque>
#include <map>
#include <numeric>
#include <vector>

namespace codec_test {

struct ReferenceLeaf {
    int32_t symbol;
    uint64_t weight;
};

struct ReferenceCode {
    uint64_t bits = 0;
    uint32_t length = 0;
};

using CodeBook = std::map<int32_t, ReferenceCode>;

inline CodeBook buildReferenceCode(const std::vector<ReferenceLeaf>& leavesInPushOrder)
{
    struct Node {
        uint64_t weight;
        uint64_t age; // push number: leaves first, merged nodes after them
        int32_t symbol;
        int left = -1; // taken first: bit 0
        int right = -1;
    };
    std::vector<Node> nodes;
    for (size_t i = 0; i < leavesInPushOrder.size(); ++i)
        nodes.push_back({std::max<uint64_t>(1, leavesInPushOrder[i].weight), i, leavesInPushOrder[i].symbol});
    CodeBook book;
    if (nodes.empty())
        return book;

    std::vector<int> sortedLeaves(nodes.size());
    std::iota(sortedLeaves.begin(), sortedLeaves.end(), 0);
    std::stable_sort(sortedLeaves.begin(), sortedLeaves.end(),
                     [&](int a, int b) { return nodes[a].weight < nodes[b].weight; });
    std::deque<int> leaves(sortedLeaves.begin(), sortedLeaves.end());
    std::deque<int> merged;

    auto takeLightest = [&]() {
        std::deque<int>* from = nullptr;
        if (merged.empty())
            from = &leaves;
        else if (leaves.empty())
            from = &merged;
        else {
            const Node& l = nodes[leaves.front()];
            const Node& m = nodes[merged.front()];
            from = (l.weight < m.weight || (l.weight == m.weight && l.age < m.age)) ? &leaves : &merged;
        }
        const int id = from->front();
        from->pop_front();
        return id;
    };

    uint64_t age = nodes.size();
    while (leaves.size() + merged.size() > 1) {
        const int first = takeLightest();
        const int second = takeLightest();
        Node inner{std::max<uint64_t>(1, nodes[first].weight + nodes[second].weight), age++, 0, first, second};
        nodes.push_back(inner);
        merged.push_back(static_cast<int>(nodes.size()) - 1);
    }
    const int root = leaves.empty() ? merged.front() : leaves.front();

    struct Pending {
        int node;
        ReferenceCode prefix;
    };
    std::vector<Pending> stack{{root, {}}};
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        const Node& n = nodes[item.node];
        if (n.left < 0) {
            // A lone leaf still costs one bit.
            book[n.symbol] = item.prefix.length == 0 ? ReferenceCode{0, 1} : item.prefix;
            continue;
        }
        stack.push_back({n.right, {item.prefix.bits * 2 + 1, item.prefix.length + 1}});
        stack.push_back({n.left, {item.prefix.bits * 2, item.prefix.length + 1}});
    }
    return book;
}

// ---------------------------------------------------------------------------
// Versions 1 to 3: leaves of a histogram, in push order.
// ---------------------------------------------------------------------------

struct ReferenceBucket {
    int32_t firstMagnitude;
    int32_t lastMagnitude; // cut at 254
    int64_t width;         // declared width, also when cut
};

inline int64_t referenceTurnover(int32_t basis)
{
    const int64_t b = basis < 0 ? 0 : basis;
    return std::max<int64_t>(2, b / 64 - 2);
}

// Declared width of every bucket index 0..256: 1 up to the turnover, then
// each the sum of the two before it.
inline std::vector<int64_t> referenceBucketWidths(int32_t basis)
{
    const int64_t t = referenceTurnover(basis);
    std::vector<int64_t> w(257, 1);
    for (int64_t b = t + 1; b < 257; ++b)
        w[static_cast<size_t>(b)] = std::min<int64_t>(w[static_cast<size_t>(b - 1)] + w[static_cast<size_t>(b - 2)], int64_t{1} << 40);
    return w;
}

// The buckets a histogram of `entryCount` entries covers.
inline std::vector<ReferenceBucket> referenceBuckets(uint32_t entryCount, int32_t basis)
{
    const auto widths = referenceBucketWidths(basis);
    std::vector<ReferenceBucket> buckets;
    int64_t first = 0;
    for (uint32_t b = 0; b < entryCount && b < 256 && first <= 254; ++b) {
        const int64_t w = widths[b];
        buckets.push_back({static_cast<int32_t>(first), static_cast<int32_t>(std::min<int64_t>(first + w - 1, 254)), w});
        first += w;
    }
    return buckets;
}

inline std::vector<ReferenceLeaf> referenceLeavesV1(const std::vector<uint32_t>& histogram, uint32_t escapeEntry,
                                                    int32_t basis)
{
    std::vector<ReferenceLeaf> leaves;
    if (escapeEntry != 0) {
        const int64_t w = std::max<int64_t>(1, 1024 * int64_t{escapeEntry} - 512);
        leaves.push_back({255, static_cast<uint64_t>(w)});
        leaves.push_back({-255, static_cast<uint64_t>(w)});
    }
    leaves.push_back({256, 1});

    const auto widths = referenceBucketWidths(basis);
    auto h = [&](size_t b) -> int64_t { return b < histogram.size() ? histogram[b] : 0; };
    // Level per magnitude of bucket b (0 for an empty bucket).
    auto perMagnitude = [&](size_t b) -> int64_t { return h(b) ? (1024 * h(b) - 512) / widths[b] : 0; };

    const auto buckets = referenceBuckets(static_cast<uint32_t>(histogram.size()), basis);
    for (size_t b = 0; b < buckets.size(); ++b) {
        if (h(b) == 0)
            continue;
        const int64_t w = widths[b];
        const int64_t level = 1024 * h(b) - 512;
        const int64_t a = perMagnitude(b);
        const int64_t prev = (b == 0) ? 0 : perMagnitude(b - 1);
        const int64_t next = (b < 253) ? perMagnitude(b + 1) : 0;
        const int64_t d = std::min(std::abs(a - next), std::abs(prev - a)) / 2;
        const int64_t prevC = std::min(std::max(prev, a - d), a + d);
        const int64_t nextC = std::min(std::max(next, a - d), a + d);
        const int64_t half = w / 2;
        const int64_t riseIn = (prevC - a) / std::max<int64_t>(half, 1);
        const int64_t fallOut = (a - nextC) / std::max<int64_t>(w - half, 1);
        for (int32_t m = buckets[b].firstMagnitude; m <= buckets[b].lastMagnitude; ++m) {
            if (m == 0) {
                leaves.push_back({0, static_cast<uint64_t>(std::max<int64_t>(1, 2048 * h(0) - 1024))});
                continue;
            }
            const int64_t j = m - buckets[b].firstMagnitude;
            int64_t q;
            if (w == 1)
                q = level;
            else if (j < half)
                q = prevC - std::min(riseIn * j, prevC);
            else
                q = a - std::min(fallOut * j, a);
            const auto weight = static_cast<uint64_t>(std::max<int64_t>(1, q));
            leaves.push_back({m, weight});
            leaves.push_back({-m, weight});
        }
    }
    return leaves;
}

// ---------------------------------------------------------------------------
// Version 0: the fixed leaf rows, in the order they enter the list.
// ---------------------------------------------------------------------------

inline std::vector<ReferenceLeaf> referenceLeavesV0(const std::vector<uint32_t>& histogram, int32_t turnoverPoint)
{
    const auto entries = static_cast<int32_t>(histogram.size());
    std::vector<ReferenceLeaf> leaves;
    for (int32_t k = entries; k <= turnoverPoint; ++k) {
        leaves.push_back({k, 1});
        leaves.push_back({-k, 1});
    }
    leaves.push_back({turnoverPoint + 1, 1});
    leaves.push_back({-(turnoverPoint + 1), 1});
    leaves.push_back({0, histogram[0] ? 2000u * histogram[0] : 1u});
    for (int32_t i = 1; i < entries; ++i) {
        const uint64_t w = histogram[static_cast<size_t>(i)] ? 1000u * histogram[static_cast<size_t>(i)] : 1u;
        leaves.push_back({i, w});
        leaves.push_back({-i, w});
    }
    return leaves;
}

// A code as a string of '0' and '1', first bit first.
inline std::string codeString(uint64_t bits, uint32_t length)
{
    std::string s;
    for (uint32_t i = length; i-- > 0;)
        s.push_back(((bits >> i) & 1u) ? '1' : '0');
    return s;
}

} // namespace codec_test
