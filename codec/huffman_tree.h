#pragma once
// The building blocks both entropy decoders make their code trees from: the node,
// its prefix code, the weighted entry waiting to be merged, the queue of
// the version 1-3 build and the sorted ring of the version-0 build.
//
// The trees are never transmitted: the decoder rebuilds the sender's tree
// from a coarse histogram, so the order in which entries leave these
// containers (and every tie-break) is part of the stream format.
#include <algorithm>
#include <array>
#include <cstdint>

namespace codec {

struct PrefixCode {
    uint64_t bits = 0;   // right-aligned, first bit most significant
    uint32_t length = 0; // number of bits
};

struct HuffmanNode {
    HuffmanNode* child0 = nullptr; // taken on bit 0; null in a leaf
    HuffmanNode* child1 = nullptr; // taken on bit 1; null in a leaf
    int32_t symbol = 0;
    PrefixCode code;
    bool isLeaf = false; // set by the leaf-marking pass once the tree is complete
};

struct WeightedNode {
    uint32_t weight = 0;
    HuffmanNode* node = nullptr;
    uint32_t order = 0; // insertion number (version 1-3 build); 0 in the version-0 build
};

// The version 1-3 build's queue. The lightest entry leaves first; at equal
// weight the one pushed first (smaller `order`). Every entry of one build has
// a distinct order, so the pop sequence is fixed by the entries alone.
//
// The build pushes all leaves, then pops two and pushes their merge until one
// is left. Merges come in non-decreasing weight and increasing order, so they
// can wait in a plain list: the leaves are sorted once at the first pop, and
// each pop takes the smaller front of the two lists, which is what a min-heap
// would hand out at a fraction of its cost. An entry pushed after a pop must
// therefore come out no earlier than the last entry pushed after a pop (a
// Huffman merge always does).
class HuffmanNodeQueue {
public:
    static constexpr uint32_t kCapacity = 1025;

    uint32_t size() const { return (leafCount_ - leafHead_) + (mergedCount_ - mergedHead_); }
    void clear()
    {
        leafCount_ = leafHead_ = mergedCount_ = mergedHead_ = 0;
        popping_ = false;
    }

    // Refuses (false) when full.
    bool push(const WeightedNode& entry)
    {
        if (size() >= kCapacity)
            return false;
        if (!popping_)
            leaves_[leafCount_++] = entry;
        else
            merged_[mergedCount_++] = entry;
        return true;
    }

    // Removes the lightest entry; the queue must not be empty.
    WeightedNode pop()
    {
        if (!popping_) {
            std::sort(leaves_.begin(), leaves_.begin() + leafCount_,
                      [](const WeightedNode& a, const WeightedNode& b) { return comesOutLater(b, a); });
            popping_ = true;
        }
        const bool leafFirst = mergedHead_ == mergedCount_
            || (leafHead_ < leafCount_ && comesOutLater(merged_[mergedHead_], leaves_[leafHead_]));
        return leafFirst ? leaves_[leafHead_++] : merged_[mergedHead_++];
    }

    // Entry a comes out later than b: heavier, or as heavy and pushed later.
    static bool comesOutLater(const WeightedNode& a, const WeightedNode& b)
    {
        return a.weight > b.weight || (a.weight == b.weight && a.order > b.order);
    }

private:
    std::array<WeightedNode, kCapacity> leaves_{};
    std::array<WeightedNode, kCapacity> merged_{};
    uint32_t leafCount_ = 0;
    uint32_t leafHead_ = 0;
    uint32_t mergedCount_ = 0;
    uint32_t mergedHead_ = 0;
    bool popping_ = false;
};

// Ring of entries kept in ascending weight; a new entry goes behind every
// entry of the same weight.
class SortedList {
public:
    static constexpr uint32_t kCapacity = 512;

    void clear()
    {
        head_ = 0;
        count_ = 0;
    }
    uint32_t count() const { return count_; }

    // Puts the entry at the tail without searching; refuses (false) when full.
    bool append(const WeightedNode& entry)
    {
        if (count_ >= kCapacity)
            return false;
        at(count_) = entry;
        ++count_;
        return true;
    }

    // Puts the entry before the first heavier one; refuses (false) when full.
    bool insertSorted(const WeightedNode& entry)
    {
        if (count_ >= kCapacity)
            return false;
        uint32_t position = 0;
        while (position < count_ && at(position).weight <= entry.weight)
            ++position;
        for (uint32_t p = count_; p > position; --p)
            at(p) = at(p - 1);
        at(position) = entry;
        ++count_;
        return true;
    }

    // Takes the lightest entry; the list must not be empty.
    WeightedNode popFront()
    {
        const WeightedNode entry = ring_[head_];
        head_ = (head_ + 1) % kCapacity;
        --count_;
        return entry;
    }

private:
    WeightedNode& at(uint32_t position) { return ring_[(head_ + position) % kCapacity]; }

    std::array<WeightedNode, kCapacity> ring_{};
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

// The nodes of one tree and the code book of the finished tree: both entropy
// decoders build their trees from this pool and mark the leaves the same way.
// Symbol s has its code at slot s + symbolOffset.
template <uint32_t NodeCapacity, uint32_t CodeSlots>
class CodeTree {
public:
    void clear(int32_t symbolOffset)
    {
        nodesUsed_ = 0;
        symbolOffset_ = symbolOffset;
        codes_.fill(PrefixCode{});
    }

    // A fresh node from the pool; null when the pool is used up.
    HuffmanNode* newNode(int32_t symbol)
    {
        if (nodesUsed_ >= NodeCapacity)
            return nullptr;
        HuffmanNode& node = pool_[nodesUsed_++];
        node = HuffmanNode{};
        node.symbol = symbol;
        return &node;
    }

    // Marks every leaf under `node` and records its code. With
    // `loneLeafSpendsABit`, a tree that is a single leaf still gives its
    // symbol a one-bit code (the version 1-3 rule).
    void markLeaves(HuffmanNode* node, PrefixCode prefix, bool loneLeafSpendsABit)
    {
        if (node->child0) {
            markLeaves(node->child0, PrefixCode{prefix.bits * 2, prefix.length + 1}, loneLeafSpendsABit);
            markLeaves(node->child1, PrefixCode{prefix.bits * 2 + 1, prefix.length + 1}, loneLeafSpendsABit);
            return;
        }
        node->code = loneLeafSpendsABit && prefix.length == 0 ? PrefixCode{0, 1} : prefix;
        node->isLeaf = true;
        const int64_t index = int64_t{node->symbol} + symbolOffset_;
        if (index >= 0 && index < static_cast<int64_t>(CodeSlots))
            codes_[static_cast<size_t>(index)] = node->code;
    }

    // Code of a symbol in the current tree ({0, 0}: no leaf).
    PrefixCode codeOf(int32_t symbol) const
    {
        const int64_t index = int64_t{symbol} + symbolOffset_;
        if (index < 0 || index >= static_cast<int64_t>(CodeSlots))
            return {};
        return codes_[static_cast<size_t>(index)];
    }

    uint32_t nodesUsed() const { return nodesUsed_; }

private:
    std::array<HuffmanNode, NodeCapacity> pool_{};
    std::array<PrefixCode, CodeSlots> codes_{};
    uint32_t nodesUsed_ = 0;
    int32_t symbolOffset_ = 0;
};

// The leaves within 8 bits of the root, indexed by the next 8 bits of the
// stream: one look-up replaces up to 8 steps of the walk. Only a code that
// ends within the data may be taken from it; longer codes, codes cut by the
// end of the data and a root that is itself a leaf go the walk, which keeps
// every error report where it was.
class CodeTable {
public:
    static constexpr uint32_t kBits = 8;

    struct Entry {
        int32_t symbol = 0;
        uint32_t length = 0; // 0: no leaf within kBits bits, walk the tree
    };

    void build(const HuffmanNode* root)
    {
        entries_.fill(Entry{});
        if (root && root->child0 && root->child1)
            fill(root, 0, 0);
    }
    void clear() { entries_.fill(Entry{}); }

    const Entry& at(uint32_t nextBits) const { return entries_[nextBits & 0xFFu]; }

private:
    void fill(const HuffmanNode* node, uint32_t prefix, uint32_t depth)
    {
        if (!node->child0 || !node->child1) {
            // A leaf (an inner node always has both children in a built tree).
            if (node->child0 || node->child1)
                return; // a half node is left to the walk, which reports it
            const uint32_t span = 1u << (kBits - depth);
            for (uint32_t i = 0; i < span; ++i)
                entries_[(prefix << (kBits - depth)) | i] = Entry{node->symbol, depth};
            return;
        }
        if (depth == kBits)
            return;
        fill(node->child0, prefix * 2, depth + 1);
        fill(node->child1, prefix * 2 + 1, depth + 1);
    }

    std::array<Entry, 1u << kBits> entries_{};
};

} // namespace codec
