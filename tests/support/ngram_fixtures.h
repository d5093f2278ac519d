// Count files for the estimator's tests, written apart from the library's
// writer from trees listed in preorder with each node's depth, so that
// inconsistent files can be made too.
#ifndef ZV_TESTS_SUPPORT_NGRAM_FIXTURES_H
#define ZV_TESTS_SUPPORT_NGRAM_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/lm_fixtures.h"

namespace zv_test {

struct CountNode {
    int32_t depth;  // 0 for the root
    int32_t word;   // -1 for the root
    int64_t count;
};

// The structure string (0 on entering a node, 1 on leaving it) and the word
// fields (word + 1) of the nodes.
inline void tree_of(const std::vector<CountNode> &nodes, std::string *structure, std::vector<uint32_t> *fields) {
    int32_t open = 0;
    for (const CountNode &n : nodes) {
        for (; open > n.depth; --open) *structure += '1';
        *structure += '0';
        ++open;
        fields->push_back(static_cast<uint32_t>(n.word + 1));
    }
    for (; open > 0; --open) *structure += '1';
}

// A count file of the nodes; the word width is the smallest that holds the
// largest word + 1 unless given.
inline std::vector<uint8_t> count_file(const std::vector<CountNode> &nodes, int32_t word_bits = 0) {
    std::string structure;
    std::vector<uint32_t> fields;
    tree_of(nodes, &structure, &fields);
    uint32_t largest = 1;
    for (const uint32_t f : fields) largest = f > largest ? f : largest;
    if (word_bits == 0) {
        while ((largest >> word_bits) != 0) ++word_bits;
    }
    std::vector<int64_t> counts;
    for (const CountNode &n : nodes) counts.push_back(n.count);
    return count_file(static_cast<int32_t>(nodes.size()), word_bits, counts, structure, fields);
}

// The same nodes as a gram file (no counts) with w-bit word fields.
inline std::vector<uint8_t> gram_file(const std::vector<CountNode> &nodes, int32_t word_bits) {
    std::string structure;
    std::vector<uint32_t> fields;
    tree_of(nodes, &structure, &fields);
    ByteWriter out;
    out.i32(static_cast<int32_t>(nodes.size()));
    pack_tree(out, static_cast<int32_t>(nodes.size()), structure, fields, word_bits);
    return out.take();
}

// A chain of m nodes whose last has m * m / 2 leaves, in ascending word
// order; with `repeats`, under each chain node above the last a second
// child with the chain's next word starts a side chain down to the bottom,
// which ends in one leaf whose word lies below the leaves' words. A reader
// that merges the repeats when their parent ends copies the long list once
// per level. The chain is of one word, or of a word per level (whose n-gram
// histories don't back off through each other). Counts are consistent: the
// leaves 1, every other node more than all the leaves together.
struct RepeatedChain {
    std::vector<CountNode> nodes;
    int32_t words;  // the lexicon size the words need
    int32_t leaves;  // children of the merged bottom node
};

inline RepeatedChain repeated_chain(int32_t m, bool one_word, bool repeats) {
    const int32_t k = m * m / 2;
    const int32_t side_leaf = one_word ? 1 : m;  // side chain i ends in word side_leaf + i
    const int32_t leaf = side_leaf + m;          // the long list's words follow
    const int64_t total = static_cast<int64_t>(k) + m + 1;
    auto chain_word = [&](int32_t depth) { return one_word ? 0 : depth - 1; };
    RepeatedChain out{{}, leaf + k, k};
    out.nodes.push_back({0, -1, total});
    for (int32_t d = 1; d <= m; ++d) out.nodes.push_back({d, chain_word(d), total});
    for (int32_t j = 0; j < k; ++j) out.nodes.push_back({m + 1, leaf + j, 1});
    for (int32_t i = m - 1; repeats && i >= 1; --i) {
        for (int32_t d = i + 1; d <= m; ++d) out.nodes.push_back({d, chain_word(d), total});
        out.nodes.push_back({m + 1, side_leaf + i, 1});
        out.leaves += 1;
    }
    return out;
}

}  // namespace zv_test

#endif
