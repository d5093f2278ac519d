// Graph files of the shapes that make a frame's epsilon closure hard: long
// runs of words pronounced by nothing, whose word arcs are epsilon arcs with
// an output label, so that one frame crosses the whole run. Shared by the
// decoder's tests, its benchmarks and the fuzz seeds. The loader takes them
// at any length the benchmarks use: they stay far inside its bounds per byte.
//
// The words are W0000000, W0000001, ... (word id i is "W" and i in seven
// digits), the phone set one phoneme that nothing uses.
#ifndef ZV_TESTS_SUPPORT_DECODER_SHAPES_H
#define ZV_TESTS_SUPPORT_DECODER_SHAPES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/graph_file.h"

namespace zv_test {

// The graph file of words 0 .. n - 1, each pronounced by nothing, under the
// model of the rows.
inline std::vector<uint8_t> silent_words_graph_file(int32_t n, const std::vector<LmRow> &rows) {
    std::string words, prons;
    for (int32_t i = 0; i < n; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "W%07d", i);
        words += std::string(word) + "\n";
        prons += std::string(word) + "\t\n";
    }
    return graph_file_of_texts(words, "P1\n", prons, lm_blob(rows));
}

// The chain root -> W0 -> W1 -> ... -> W(n-1) of n words, each the only
// child of the one before in the language model, every cost 0: the start
// state's token crosses n word arcs in one frame, each into a state whose
// backoff arc leads back to the start state (no shorter history holds its
// word). n + 1 states, 2n arcs.
inline std::vector<uint8_t> word_chain_graph_file(int32_t n) {
    std::vector<LmRow> rows = {{-1, -1, 127, 0}};
    for (int32_t i = 0; i < n; ++i) rows.push_back({i, i, 0, 0});
    return silent_words_graph_file(n, rows);
}

// The signs of a trigram chain's costs: backoff weights above 1 (negative
// backoff costs, as real models have), or every cost positive.
enum class CostSign { kNegative, kPositive };

// Cost bytes of a trigram chain's n-grams (in-memory, eighths of a decade).
struct TrigramChainCosts {
    int32_t unigram;
    int32_t unigram_backoff;
    int32_t bigram;
    int32_t bigram_backoff;
    int32_t trigram;
};

// From every bigram state the next bigram state is reached two ways (see
// trigram_chain_graph_file): directly for `trigram`, and through the
// backoff for bigram_backoff + bigram, which is cheaper. The negative
// chain's backoff way gets cheaper with every step, so that at weight scale
// 1 the whole chain stays inside a beam of a few units; the positive one's
// costs so little at weight scale 0.01 that a beam of 16 holds some 6,000
// of its steps.
inline TrigramChainCosts trigram_chain_costs(CostSign sign) {
    return sign == CostSign::kNegative ? TrigramChainCosts{24, -2, 1, -3, 2} : TrigramChainCosts{24, 4, 1, 1, 3};
}

// The word at position i (from 0) of a trigram chain of k words. The chain
// runs down the word ids: the start state's word arcs are listed by
// ascending word, and the closure's stack takes a state's last arc first,
// so that it enters the chain at its head.
inline int32_t trigram_chain_word(int32_t k, int32_t i) { return k - 1 - i; }

// A backoff trigram model along the chain w0 -> w1 -> ... -> w(k-1)
// (trigram_chain_word), k >= 2: every word a unigram, each word's successor
// a bigram, each bigram's successor a trigram, with the costs of `sign`.
// The graph has a state per n-gram (3k - 2 with the start state) and one
// word arc into each and one backoff arc out of each (6k - 6 arcs); from the
// state of the bigram wi wi+1 the state of wi+1 wi+2 is reached
// - directly: the word arc of wi+2 into the trigram's state, whose backoff
//   arc (of cost 0: a leaf) leads to it;
// - by backing off: the bigram's backoff arc into the state of wi+1, then
//   its word arc of wi+2.
// The direct way costs more and comes first to the closure (a state's
// backoff arc is its first arc, taken last): a closure that expands each
// token as it meets it reaches the states down the chain from each of their
// costlier ways before the cheaper ones, and so makes of the order of k
// squared tokens in a frame.
inline std::vector<uint8_t> trigram_chain_graph_file(int32_t k, CostSign sign) {
    const TrigramChainCosts c = trigram_chain_costs(sign);
    std::vector<LmRow> rows = {{-1, -1, 127, 0}};
    for (int32_t w = 0; w < k; ++w) {
        const int32_t i = trigram_chain_word(k, w);  // w's position: the order is its own inverse
        const int32_t unigram = static_cast<int32_t>(rows.size());
        rows.push_back({0, w, c.unigram, c.unigram_backoff});
        if (i + 1 >= k) continue;
        const int32_t bigram = static_cast<int32_t>(rows.size());
        rows.push_back({unigram, trigram_chain_word(k, i + 1), c.bigram, c.bigram_backoff});
        if (i + 2 < k) rows.push_back({bigram, trigram_chain_word(k, i + 2), c.trigram, 0});
    }
    return silent_words_graph_file(k, rows);
}

}  // namespace zv_test

#endif
