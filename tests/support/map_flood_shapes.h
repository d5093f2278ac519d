// Graph files that pick the decoder's map keys. A graph file numbers its
// language-model states in preorder, and those numbers are the decoder's
// states, so whoever writes the file chooses the keys (state, flag) that a
// frame's tokens take. These shapes put the keys where a fixed, public slot
// function of the map's index of keys sends them all to a few slots, or, for
// comparison, at random places with the same counts. Shared by the
// containers' and the decoder's tests and by the closure benchmark.
#ifndef ZV_TESTS_SUPPORT_MAP_FLOOD_SHAPES_H
#define ZV_TESTS_SUPPORT_MAP_FLOOD_SHAPES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/graph_file.h"

namespace zv_test {

// The slot, in an index of 2^bits slots, that a fixed multiplicative hash
// (the golden ratio's 64 bits, the product's top bits) gives the key
// (state, flag) as the map writes it: state << 8 | flag, plus 1.
inline uint64_t fixed_home(int32_t state, uint8_t flag, int32_t bits) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(state)) << 8 | flag) + 1;
    return key * 0x9E3779B97F4A7C15ull >> (64 - bits);
}

// The top `window_bits` bits of the fixed hash of (state, flag) are all 0:
// in an index of any size the key's home lies in its first 1 / 2^window_bits.
inline bool in_fixed_window(int32_t state, uint8_t flag, int32_t window_bits) {
    return fixed_home(state, flag, window_bits) == 0;
}

// How the flooding states are placed.
enum class FloodKeys { kChosen, kRandom };

// A graph file and what a frame from its start state makes of it.
struct MapFloodShape {
    std::vector<uint8_t> file;
    int32_t max_active;  // the decoder's cap, and so its map's bucket count
    int32_t tokens;      // the tokens the first frame's closure leaves in the map
    int32_t states;      // language-model states (nodes)
    std::vector<int32_t> silent;  // the states of the words pronounced by nothing, ascending
};

// The states of `count` keys (state, 1) from `first` on, one in 2^window_bits
// of the states on average: with kChosen those whose fixed hash lies in the
// window, with kRandom as many drawn evenly (a fixed seed) from the same span.
inline std::vector<int32_t> flooding_states(int32_t first, int32_t count, int32_t window_bits, FloodKeys keys) {
    std::vector<int32_t> chosen;
    int32_t s = first;
    for (; static_cast<int32_t>(chosen.size()) < count; ++s) {
        if (in_fixed_window(s, 1, window_bits)) chosen.push_back(s);
    }
    if (keys == FloodKeys::kChosen) return chosen;
    // Selection sampling: exactly `count` states of [first, s), ascending.
    std::vector<int32_t> drawn;
    uint64_t rng = 0x2545F4914F6CDD1Dull;
    int64_t left = count;
    for (int32_t t = first; t < s && left > 0; ++t) {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t roll = (rng >> 33) % static_cast<uint64_t>(s - t);
        if (static_cast<int64_t>(roll) < left) {
            drawn.push_back(t);
            left -= 1;
        }
    }
    return drawn;
}

// A unigram model whose start state reaches, in one frame's closure, the
// states of `flood_words` words pronounced by nothing (their word arcs are
// epsilon arcs), numbered by flooding_states with window_bits, after 34 more
// such words at states 1, 1 + max_active, 1 + 2 max_active, ...: these share
// one of the map's buckets, so that the 34th to come (the start state's word
// arcs go by ascending word, and so by ascending state) walks a chain of 33
// and makes the map keep its index of keys for the rest of the frame. Every
// cost is 0, so a frame with the blank certain keeps every token, at any cap.
//
// The states between are filled with words pronounced by the one phoneme,
// each with up to 255 bigram children: the closure doesn't follow a phone
// arc, so nothing reaches them in the first frame. max_active is a power of
// two; the words are W0000000, W0000001, ... in the order the start state
// lists them.
inline MapFloodShape map_flood_graph_file(int32_t flood_words, int32_t max_active, FloodKeys keys,
                                          int32_t window_bits = 6) {
    constexpr int32_t kBucketMates = 34;
    constexpr int32_t kMostChildren = 255;
    std::vector<int32_t> silent;
    for (int32_t j = 0; j < kBucketMates; ++j) silent.push_back(1 + j * max_active);
    const std::vector<int32_t> flood =
        flooding_states(silent.back() + 1, flood_words, window_bits, keys);
    silent.insert(silent.end(), flood.begin(), flood.end());

    // The start state's children in order: a silent word (-1), or a filler
    // with that many bigram children.
    std::vector<int32_t> children;
    int32_t next = 1;
    for (const int32_t s : silent) {
        while (next < s) {
            const int32_t gap = s - next;
            const int32_t below = gap - 1 < kMostChildren ? gap - 1 : kMostChildren;
            children.push_back(below);
            next += 1 + below;
        }
        children.push_back(-1);
        next += 1;
    }
    const int32_t words = static_cast<int32_t>(children.size());
    if (words < kMostChildren) std::abort();  // the bigrams' words are words 0 .. 254

    std::string word_text, prons;
    std::vector<LmRow> rows = {{-1, -1, 127, 0}};
    for (int32_t w = 0; w < words; ++w) {
        char word[16];
        std::snprintf(word, sizeof word, "W%07d", w);
        word_text += std::string(word) + "\n";
        const int32_t below = children[static_cast<size_t>(w)];
        prons += std::string(word) + (below < 0 ? "\t\n" : "\tP1\n");
        const int32_t parent = static_cast<int32_t>(rows.size());
        rows.push_back({0, w, 0, 0});
        for (int32_t k = 0; k < below; ++k) rows.push_back({parent, k, 0, 0});
    }
    MapFloodShape shape;
    shape.max_active = max_active;
    shape.tokens = 1 + kBucketMates + flood_words;  // the start state's too
    shape.states = static_cast<int32_t>(rows.size());
    shape.silent = silent;
    shape.file = graph_file_of_texts(word_text, "P1\n", prons, lm_blob(rows));
    return shape;
}

}  // namespace zv_test

#endif
