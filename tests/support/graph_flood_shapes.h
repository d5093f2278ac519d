// Graph files that flood the tables of a graph's load, for the tests and
// benchmarks of the graph: their keys are (state or prefix, phoneme label)
// pairs, and a dictionary blob's phoneme set size lets a label be any number
// below 2^31. Against a fixed, public hash (a key times the golden-ratio
// constant, its top bits the slot), whoever writes a file can pick labels
// whose keys all land in the first few slots of a table of any size, so
// that every lookup walks one long run or chain. The same files with
// random labels make the baseline.
//
// Words are W0000000, W0000001, ... (the flood words, one a label) and, in
// the counted shape, X; the phoneme set is 2^31 - 1 phonemes (31-bit labels)
// whatever the labels, so that chosen and random labels give files of one
// size.
#ifndef ZV_TESTS_SUPPORT_GRAPH_FLOOD_SHAPES_H
#define ZV_TESTS_SUPPORT_GRAPH_FLOOD_SHAPES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/byte_writer.h"
#include "support/graph_file.h"
#include "support/lm_fixtures.h"
#include "support/model_writer.h"

namespace zv_test {

constexpr int32_t kFloodPhonemes = INT32_MAX;

// `count` distinct labels (1 .. 2^31 - 1) for which the keys (0 << 32 |
// label), with the start state or the empty prefix as the 0, times the
// golden-ratio constant are the smallest products there are, all below
// 2^(64 - 31 + b), 2^b the least power of two of at least twice count: in a
// table of S slots that takes the top bits, their homes are all among the
// first S / 2^(31 - b) slots, slot 0 alone while S is no larger than
// 2^(31 - b). Found by splitting a label into its high 15 and low 16 bits:
// for each high part, the low parts whose products fall in the window are a
// range of the low parts sorted by product.
inline std::vector<int32_t> colliding_labels(int32_t count) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    std::vector<std::pair<uint64_t, uint32_t>> low;  // (lo * kMultiplier, lo)
    for (uint32_t lo = 0; lo < (1u << 16); ++lo) low.push_back({lo * kMultiplier, lo});
    std::sort(low.begin(), low.end());
    // A window expected to hold twice the labels wanted, widened until it
    // holds them.
    int bits = 0;
    while ((int64_t{1} << bits) < 2 * static_cast<int64_t>(count)) ++bits;
    for (int window_bits = 33 + bits; window_bits < 64; ++window_bits) {
        const uint64_t window = uint64_t{1} << window_bits;
        std::vector<std::pair<uint64_t, int32_t>> found;  // (product, label)
        const auto take = [&](uint32_t hi, uint64_t first, uint64_t last) {  // low products in [first, last]
            auto it = std::lower_bound(low.begin(), low.end(), std::pair<uint64_t, uint32_t>{first, 0});
            for (; it != low.end() && it->first <= last; ++it) {
                const uint32_t label = hi << 16 | it->second;
                if (label != 0) found.push_back({label * kMultiplier, static_cast<int32_t>(label)});
            }
        };
        for (uint32_t hi = 0; hi < (1u << 15); ++hi) {
            // Low products from `start` on give products from 0 on.
            const uint64_t start = 0 - static_cast<uint64_t>(hi) * (kMultiplier << 16);
            const uint64_t last = start + (window - 1);  // may wrap past 2^64
            if (last >= start) {
                take(hi, start, last);
            } else {
                take(hi, start, UINT64_MAX);
                take(hi, 0, last);
            }
        }
        if (found.size() < static_cast<size_t>(count)) continue;
        std::sort(found.begin(), found.end());
        std::vector<int32_t> labels;
        for (int32_t i = 0; i < count; ++i) labels.push_back(found[static_cast<size_t>(i)].second);
        std::sort(labels.begin(), labels.end());
        return labels;
    }
    std::abort();  // more labels than there are
}

// `count` distinct labels drawn at random from 1 .. 2^31 - 1, ascending.
inline std::vector<int32_t> random_labels(int32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> labels;
    while (static_cast<int32_t>(labels.size()) < count) {
        while (static_cast<int32_t>(labels.size()) < count) {
            labels.push_back(1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(kFloodPhonemes)));
        }
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    }
    return labels;
}

// The dictionary blob of pronunciations (word, phoneme ids), a trie built in
// their order, over a lexicon of num_words words; for dictionaries of many
// thousands of words under one node, which the model writer's EncodeDict
// takes quadratic time to write.
inline std::vector<uint8_t> flood_dict_blob(int32_t num_phonemes, int32_t num_words,
                                            const std::vector<std::pair<int32_t, std::vector<int32_t>>> &prons) {
    struct Node {
        int32_t label;
        int32_t word;
        std::vector<int32_t> children;
    };
    std::vector<Node> nodes{{0, -1, {}}};
    std::map<std::pair<int32_t, std::pair<int32_t, int32_t>>, int32_t> child_of;  // (parent, (label, word))
    const auto child = [&](int32_t parent, int32_t label, int32_t word) {
        const auto [it, added] = child_of.insert({{parent, {label, word}}, static_cast<int32_t>(nodes.size())});
        if (added) {
            nodes.push_back({label, word, {}});
            nodes[static_cast<size_t>(parent)].children.push_back(it->second);
        }
        return it->second;
    };
    for (const auto &[word, ids] : prons) {
        int32_t node = 0;
        for (int32_t id : ids) node = child(node, id, -1);
        child(node, 0, word);
    }
    // Preorder, without recursion: labels, the ends' words, structure bits.
    std::vector<uint32_t> labels, words, structure;
    std::vector<std::pair<int32_t, size_t>> path{{0, 0}};  // (node, next child)
    labels.push_back(0);
    structure.push_back(0);
    while (!path.empty()) {
        auto &[node, next] = path.back();
        const std::vector<int32_t> &children = nodes[static_cast<size_t>(node)].children;
        if (next == children.size()) {
            structure.push_back(1);
            path.pop_back();
            continue;
        }
        const int32_t c = children[next++];
        labels.push_back(static_cast<uint32_t>(nodes[static_cast<size_t>(c)].label));
        if (nodes[static_cast<size_t>(c)].word >= 0) words.push_back(static_cast<uint32_t>(nodes[static_cast<size_t>(c)].word));
        structure.push_back(0);
        path.push_back({c, 0});
    }
    const int e = static_cast<int>(std::ceil(std::log2(static_cast<double>(num_phonemes) + 1.0)));
    const int b = static_cast<int>(std::ceil(std::log2(static_cast<double>(num_words) + 1.0)));
    const size_t d = nodes.size();
    const size_t lw = (d * static_cast<size_t>(e) + 31) / 32;
    const size_t ww = (words.size() * static_cast<size_t>(b) + 31) / 32;
    const size_t sw = (2 * d + 31) / 32;
    ByteWriter out;
    out.u32(static_cast<uint32_t>(20 + 4 * (lw + ww + sw)))
        .u32(static_cast<uint32_t>(num_phonemes))
        .u32(static_cast<uint32_t>(d))
        .u32(static_cast<uint32_t>(e))
        .u32(static_cast<uint32_t>(words.size()));
    pack_fields(out, labels, e, lw);
    pack_fields(out, words, b, ww);
    pack_fields(out, structure, 1, sw);
    return out.take();
}

// W0000000, W0000001, ...
inline std::vector<std::string> flood_words(size_t count) {
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i) {
        char word[24];
        std::snprintf(word, sizeof word, "W%07zu", i);
        words.push_back(word);
    }
    return words;
}

// The arc index's shape: a word for each label, pronounced by that label
// alone, each a unigram, so that the start state's list holds a phone arc
// per word, looked up by (start state, label) before each is made. Some 15
// bytes a word.
inline std::vector<uint8_t> one_phoneme_words_graph_file(const std::vector<int32_t> &labels) {
    const int32_t n = static_cast<int32_t>(labels.size());
    std::vector<std::pair<int32_t, std::vector<int32_t>>> prons;
    std::vector<LmRow> rows = {{-1, -1, 127, 0}};
    for (int32_t w = 0; w < n; ++w) {
        prons.push_back({w, {labels[static_cast<size_t>(w)]}});
        rows.push_back({0, w, 10 + w % 50, 0});
    }
    std::vector<uint8_t> bytes = EncodeLexicon(flood_words(labels.size()));
    const std::vector<uint8_t> dict = flood_dict_blob(kFloodPhonemes, n, prons);
    const std::vector<uint8_t> model = lm_blob(rows);
    bytes.insert(bytes.end(), dict.begin(), dict.end());
    bytes.insert(bytes.end(), model.begin(), model.end());
    return bytes;
}

// The prefix table's shape: the words of the arc index's shape, each a
// unigram, and X, pronounced by a few hundred phonemes (1 and 2 by turns),
// under a model that is also a long path of X below its unigram. Counted
// as if no prefix were shared, the path builds more than the loader's bound
// of 96 states and arcs per byte (while its lookups stay below it), so the
// load counts what the build would make, with prefixes shared: the start
// state's children come first, a prefix of one phoneme for each word, then
// the path until the count passes the bound, and the file is refused.
// Some 50 bytes a word.
inline std::vector<uint8_t> counted_one_phoneme_words_graph_file(const std::vector<int32_t> &labels) {
    constexpr uint64_t kPerByte = 96;  // the loader's bound
    const int32_t n = static_cast<int32_t>(labels.size());
    const int32_t x = n;  // X's word id
    // A node of the path takes its word's field and two structure bits, a
    // forward and a backoff byte. X's pronunciation builds 1.5 times the
    // bound per such node and looks up 0.75 times it.
    int32_t word_bits = 1;
    while ((static_cast<uint32_t>(x + 1) >> word_bits) != 0) ++word_bits;
    const double node_bytes = 2.0 + (word_bits + 2) / 8.0;
    const int32_t length = static_cast<int32_t>(0.75 * kPerByte * node_bytes) - 2;
    std::vector<std::string> words = flood_words(labels.size());
    words.push_back("X");
    std::vector<std::pair<int32_t, std::vector<int32_t>>> prons;
    for (int32_t w = 0; w < n; ++w) prons.push_back({w, {labels[static_cast<size_t>(w)]}});
    std::vector<int32_t> long_pron;
    for (int32_t i = 0; i < length; ++i) long_pron.push_back(1 + i % 2);
    prons.push_back({x, long_pron});
    std::vector<uint8_t> head = EncodeLexicon(words);
    const std::vector<uint8_t> dict = flood_dict_blob(kFloodPhonemes, x + 1, prons);
    head.insert(head.end(), dict.begin(), dict.end());
    // The path as long as it must be, counted as the loader counts: per node
    // below the root, L + 2 lookups for each pronunciation of L phonemes;
    // built at most, a state per node, and per node below the root one more
    // and 2 L + 1 for each pronunciation.
    const double leaf_bytes = 1.0 + (word_bits + 2) / 8.0;
    for (int64_t depth = static_cast<int64_t>(2.0 * (static_cast<double>(head.size()) + n * leaf_bytes) / node_bytes);;
         depth += depth / 16 + 1) {
        std::vector<LmRow> rows = {{-1, -1, 127, 0}};
        for (int32_t w = 0; w < n; ++w) rows.push_back({0, w, 10 + w % 50, 0});
        for (int64_t d = 0; d < depth; ++d) {
            rows.push_back({d == 0 ? 0 : static_cast<int32_t>(rows.size()) - 1, x, 3, d + 1 < depth ? 2 : 0});
        }
        const std::vector<uint8_t> model = lm_blob(rows);
        const uint64_t limit = kPerByte * (head.size() + model.size());
        const uint64_t lookups = 3 * static_cast<uint64_t>(n) + static_cast<uint64_t>(depth) * (length + 2);
        const uint64_t most = rows.size() + 4 * static_cast<uint64_t>(n) + static_cast<uint64_t>(depth) * (2 * length + 2);
        if (lookups > limit) std::abort();  // refused before the count
        if (most <= limit) continue;
        std::vector<uint8_t> bytes = head;
        bytes.insert(bytes.end(), model.begin(), model.end());
        return bytes;
    }
}

}  // namespace zv_test

#endif
