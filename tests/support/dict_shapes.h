// Dictionaries of one word with many pronunciations, for the tests and the
// benchmarks of the dictionary writer's trie and of the comparison: the
// pronunciations themselves, and the phone-set and pronunciation texts that
// give them.
#ifndef ZV_TESTS_SUPPORT_DICT_SHAPES_H
#define ZV_TESTS_SUPPORT_DICT_SHAPES_H

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zv_test {

using PronunciationList = std::vector<std::vector<int32_t>>;

// The phone set of the pair shapes below: wide enough that a few hundred
// second phonemes can follow each first one.
constexpr int32_t kPairPhonemes = 2048;

// Home slot of the writer trie's key (parent, label, word) under the fixed,
// public hash the trie once used, in a table of `slots` (a power of two).
inline uint64_t fixed_trie_slot(int32_t parent, int32_t label, int32_t word, uint64_t slots) {
    uint64_t h = static_cast<uint32_t>(parent) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(static_cast<uint32_t>(label)) << 32 | static_cast<uint32_t>(word)) *
         0xC2B2AE3D27D4EB4Full;
    return (h ^ (h >> 29)) & (slots - 1);
}

// The slots of that table: a power of two with the trie's node bound (the
// root, every id and one end node per pronunciation) at most two thirds full.
inline uint64_t fixed_trie_slots(int64_t ids, int64_t pronunciations) {
    const uint64_t bound = static_cast<uint64_t>(1 + ids + pronunciations);
    uint64_t n = 1;
    while (2 * n < 3 * bound) n *= 2;
    return n;
}

// `count` two-phoneme pronunciations (a, b) of one word over kPairPhonemes
// phonemes, a ascending and, under each a, b ascending. Chosen: the pairs
// (node of a, b) all have their fixed-hash home in the first eighth of the
// table, as an author who knows the hash would pick them (the writer numbers
// the node of a, then for each pronunciation its b node and its end node).
// Not chosen: under each a the same number of b's, drawn at random.
inline PronunciationList pair_pronunciations(int32_t count, bool chosen, uint32_t seed = 1) {
    const uint64_t slots = fixed_trie_slots(2 * static_cast<int64_t>(count), count);
    PronunciationList prons;
    int32_t node = 1;  // the next node number; the root is 0
    for (int32_t a = 1; a <= kPairPhonemes && static_cast<int32_t>(prons.size()) < count; ++a) {
        const int32_t node_a = node;
        const size_t before = prons.size();
        for (int32_t b = 1; b <= kPairPhonemes && static_cast<int32_t>(prons.size()) < count; ++b) {
            if (fixed_trie_slot(node_a, b, -1, slots) < slots / 8) prons.push_back({a, b});
        }
        if (prons.size() > before) node += 1 + 2 * static_cast<int32_t>(prons.size() - before);
    }
    if (chosen) return prons;
    std::mt19937 rng(seed);
    std::vector<int32_t> seconds(kPairPhonemes);
    std::iota(seconds.begin(), seconds.end(), 1);
    for (size_t first = 0; first < prons.size();) {
        size_t last = first;
        while (last < prons.size() && prons[last][0] == prons[first][0]) ++last;
        // A partial shuffle draws last - first distinct b's.
        for (size_t k = 0; k < last - first; ++k) {
            std::swap(seconds[k], seconds[k + rng() % (seconds.size() - k)]);
        }
        std::sort(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(last - first));
        for (size_t k = first; k < last; ++k) prons[k][1] = seconds[k - first];
        first = last;
    }
    return prons;
}

// `count` distinct pronunciations of 2 to 8 phonemes out of `phonemes`, in
// random order.
inline PronunciationList distinct_pronunciations(int32_t count, int32_t phonemes, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::set<std::vector<int32_t>> seen;
    PronunciationList prons;
    while (static_cast<int32_t>(prons.size()) < count) {
        std::vector<int32_t> p(2 + rng() % 7);
        for (int32_t &id : p) id = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(phonemes));
        if (seen.insert(p).second) prons.push_back(std::move(p));
    }
    return prons;
}

// The phone set P1..Pn, one name a line.
inline std::string phone_set_text(int32_t phonemes) {
    std::string text;
    for (int32_t i = 1; i <= phonemes; ++i) text += "P" + std::to_string(i) + "\n";
    return text;
}

// Every pronunciation as a line of `word`, in order.
inline std::string one_word_text(const std::string &word, const PronunciationList &prons) {
    std::string text;
    for (const std::vector<int32_t> &p : prons) {
        text += word + "\t";
        for (size_t i = 0; i < p.size(); ++i) text += (i ? " P" : "P") + std::to_string(p[i]);
        text += "\n";
    }
    return text;
}

}  // namespace zv_test

#endif
