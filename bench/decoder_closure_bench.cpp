// One frame's epsilon closure over graphs of words without phonemes
// (support/decoder_shapes.h), the blank certain, so that the start state's
// token crosses the whole graph within the frame:
// - along a chain of N words (all costs 0), at caps of N / 4 or more, of
//   4,096 and of 1: whether the closure's cost grows with the chain it has
//   walked, and with the tokens that share one of the map's max-active
//   buckets;
// - along a trigram chain of K words, where every state down the chain is
//   reached two ways, the costlier first: with negative backoff costs at
//   weight scale 1, and with positive costs at weight scale 0.01. A closure
//   that expands the tokens of the costlier ways before the cheaper ones
//   come makes tokens in the order of K squared.
// - over the states of words pronounced by nothing that a graph file placed
//   where a fixed slot function of the map's index of keys sends them all to
//   a few slots (support/map_flood_shapes.h), beside the same counts at
//   random places: whether the keys a file chooses cost more than any.
// The times of the frame at N, 4N and 16N show how it grows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bigram_graph.h"
#include "foundation/hash.h"
#include "lm/decoder.h"
#include "lm/graph.h"
#include "support/decoder_shapes.h"
#include "support/map_flood_shapes.h"

namespace {

// Runs the benchmark's frames from the start token, the decoder reset
// between them outside the timing; the tokens left after the last.
int64_t time_first_frames(benchmark::State &state, zv_decoder_t *d) {
    const std::vector<int16_t> scores = {0, INT16_MIN};  // the blank certain
    int64_t tokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (zv_decoder_reset(d) != ZV_STATUS_SUCCESS) std::abort();
        state.ResumeTiming();
        if (zv_decoder_process(d, scores.data(), nullptr) != ZV_STATUS_SUCCESS) std::abort();
        tokens = zv_map_size(d->active);
    }
    return tokens;
}

// Time per unit of the frame, `units` of them.
benchmark::Counter time_per(int64_t units) {
    return benchmark::Counter(static_cast<double>(units),
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ClosureAlongAChain(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const int32_t max_active = static_cast<int32_t>(state.range(1));
    zv_graph_t *g = zv_bench::graph_of_file(zv_test::word_chain_graph_file(n));
    zv_decoder_t *d = nullptr;
    if (zv_decoder_init(g, 16.0f, max_active, 1.0f, &d) != ZV_STATUS_SUCCESS) std::abort();
    const int64_t tokens = time_first_frames(state, d);
    // The whole chain was crossed, and kept whatever the cap: every cost is 0.
    if (tokens != n + 1) std::abort();
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["time_per_arc"] = time_per(n);
    zv_decoder_delete(d);
    zv_graph_delete(g);
}
// Caps of N / 4 or more (powers of two): the map's buckets, and the cells it
// makes each frame, grow with the chain as its tokens do.
BENCHMARK(BM_ClosureAlongAChain)
    ->ArgNames({"words", "max_active"})
    ->Args({4000, 1024})
    ->Args({16000, 4096})
    ->Args({64000, 16384})
    ->Unit(benchmark::kMillisecond);
// Caps of 4,096 and of 1 (a map of one bucket, whose cell pool makes a page
// for each cell) at the same lengths.
BENCHMARK(BM_ClosureAlongAChain)
    ->ArgNames({"words", "max_active"})
    ->ArgsProduct({{2000, 8000, 32000}, {4096, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_ClosureAlongATrigramChain(benchmark::State &state) {
    const int32_t k = static_cast<int32_t>(state.range(0));
    const bool negative = state.range(1) != 0;
    const std::vector<uint8_t> file =
        zv_test::trigram_chain_graph_file(k, negative ? zv_test::CostSign::kNegative : zv_test::CostSign::kPositive);
    zv_graph_t *g = zv_bench::graph_of_file(file);
    const int32_t states = zv_graph_num_states(g);
    // A cap above the states: every state keeps its token.
    int32_t max_active = 1;
    while (max_active < states) max_active *= 2;
    zv_decoder_t *d = nullptr;
    if (zv_decoder_init(g, 16.0f, max_active, negative ? 1.0f : 0.01f, &d) != ZV_STATUS_SUCCESS) std::abort();
    const int64_t tokens = time_first_frames(state, d);
    // Every state was reached, to the chain's end, whatever the order of the
    // work: each is inside the beam by its cheapest way.
    if (tokens != states) std::abort();
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["file_bytes"] = static_cast<double>(file.size());
    state.counters["time_per_word"] = time_per(k);
    zv_decoder_delete(d);
    zv_graph_delete(g);
}
// Words, and 1 for negative backoff costs at weight scale 1 or 0 for
// positive costs at weight scale 0.01. At 16,000 words the positive chain
// runs past what the beam holds of its steps, which then bounds the work.
BENCHMARK(BM_ClosureAlongATrigramChain)
    ->ArgNames({"words", "negative"})
    ->ArgsProduct({{1000, 4000, 16000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// A real decoder's cap.
constexpr int32_t kFloodMaxActive = 4096;

void BM_ClosureOverKeysAFileChose(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const zv_test::FloodKeys keys = state.range(1) != 0 ? zv_test::FloodKeys::kChosen : zv_test::FloodKeys::kRandom;
    const zv_test::MapFloodShape shape = zv_test::map_flood_graph_file(n, kFloodMaxActive, keys);
    zv_graph_t *g = zv_bench::graph_of_file(shape.file);
    zv_decoder_t *d = nullptr;
    if (zv_decoder_init(g, 16.0f, shape.max_active, 1.0f, &d) != ZV_STATUS_SUCCESS) std::abort();
    const zv_hash_walk_t walked = zv_hash_walk_total();
    const int64_t tokens = time_first_frames(state, d);
    if (tokens != shape.tokens) std::abort();  // every word reached and kept
    zv_decoder_delete(d);
    const zv_hash_walk_t now = zv_hash_walk_total();
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["file_bytes"] = static_cast<double>(shape.file.size());
    state.counters["time_per_token"] = time_per(tokens);
    // How far the map's index of keys walked for each search.
    state.counters["slots_per_lookup"] =
        static_cast<double>(now.slots - walked.slots) / static_cast<double>(now.lookups - walked.lookups);
    zv_graph_delete(g);
}
// Words reached, and 1 for the chosen places or 0 for random ones. Every
// token passes the cap: their costs are all 0.
BENCHMARK(BM_ClosureOverKeysAFileChose)
    ->ArgNames({"words", "chosen"})
    ->ArgsProduct({{1024, 4096, 16384, 65536}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
