// The graph files of the epsilon closure's hard shapes (support/decoder_shapes.h),
// which the decoder's benchmarks and fuzz seeds are made of: each loads, up
// to the benchmarks' sizes, into the graph the shape means.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "lm/graph.h"
#include "support/decoder_shapes.h"
#include "support/graph_file.h"

namespace {

using zv_test::CostSign;

// An arc as the accessors show it: output the label (word + 1, 0 for none),
// weight the byte.
struct Arc {
    int32_t input, output, weight, target;
};

// Each state's arcs in list order.
std::vector<std::vector<Arc>> arcs_by_state(const zv_graph_t *g) {
    std::vector<std::vector<Arc>> arcs(static_cast<size_t>(zv_graph_num_states(g)));
    for (int32_t s = 0; s < zv_graph_num_states(g); ++s) {
        for (int32_t a = zv_graph_state_arc(g, s, -1); a != -1; a = zv_graph_state_arc(g, s, a)) {
            arcs[s].push_back({zv_graph_input(g, a), zv_graph_output(g, a),
                               static_cast<int32_t>(zv_graph_weight(g, a) * 8.0f), zv_graph_state(g, a)});
        }
    }
    return arcs;
}

// The arc of `word` among a state's, NULL when there is none.
const Arc *word_arc(const std::vector<Arc> &arcs, int32_t word) {
    for (const Arc &a : arcs) {
        if (a.output == word + 1) return &a;
    }
    return nullptr;
}

// A language-model state's first arc, which must be its backoff arc.
const Arc &backoff_arc(const std::vector<Arc> &arcs) {
    EXPECT_FALSE(arcs.empty());
    EXPECT_EQ(arcs.front().output, 0);
    return arcs.front();
}

TEST(DecoderShapes, WordChainIsOneRunOfWordArcs) {
    for (const int32_t n : {1, 7, 64000}) {
        SCOPED_TRACE(n);
        zv_status_t status = ZV_STATUS_SUCCESS;
        const zv_test::GraphPtr g = zv_test::load_graph(zv_test::word_chain_graph_file(n), &status);
        ASSERT_EQ(status, ZV_STATUS_SUCCESS);
        ASSERT_EQ(zv_graph_num_states(g.get()), n + 1);
        EXPECT_EQ(zv_graph_num_arcs(g.get()), 2 * n);
        const std::vector<std::vector<Arc>> arcs = arcs_by_state(g.get());
        // From the start state, word 0, word 1, ... each into a state of its
        // own that backs off to the start state; every arc an epsilon arc of
        // cost 0.
        std::set<int32_t> seen = {0};
        int32_t s = 0;
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(arcs[s].size(), s == 0 ? 1u : 2u) << "word " << i;
            const Arc &w = arcs[s].back();
            ASSERT_EQ(w.output, i + 1);
            EXPECT_EQ(w.input, 0);
            EXPECT_EQ(w.weight, 0);
            s = w.target;
            ASSERT_TRUE(seen.insert(s).second) << "word " << i;
            const Arc &b = backoff_arc(arcs[s]);
            EXPECT_EQ(b.input, 0);
            EXPECT_EQ(b.weight, 0);
            EXPECT_EQ(b.target, 0);
        }
        EXPECT_EQ(arcs[s].size(), 1u);  // the chain's end
    }
}

TEST(DecoderShapes, TrigramChainReachesEachBigramTwoWays) {
    struct Case {
        int32_t k;
        CostSign sign;
    };
    for (const Case &c : {Case{2, CostSign::kNegative}, Case{3, CostSign::kPositive}, Case{40, CostSign::kNegative},
                          Case{40, CostSign::kPositive}, Case{16000, CostSign::kNegative}}) {
        const int32_t k = c.k;
        SCOPED_TRACE(testing::Message() << k << (c.sign == CostSign::kNegative ? " negative" : " positive"));
        const zv_test::TrigramChainCosts cost = zv_test::trigram_chain_costs(c.sign);
        // The shape needs the way through the backoff to be the cheaper, and
        // the sign its name says.
        EXPECT_LT(cost.bigram_backoff + cost.bigram, cost.trigram);
        if (c.sign == CostSign::kNegative) {
            EXPECT_LT(cost.bigram_backoff, 0);
        } else {
            EXPECT_GT(cost.bigram_backoff, 0);
            EXPECT_GT(cost.unigram_backoff, 0);
        }

        zv_status_t status = ZV_STATUS_SUCCESS;
        const zv_test::GraphPtr g = zv_test::load_graph(zv_test::trigram_chain_graph_file(k, c.sign), &status);
        ASSERT_EQ(status, ZV_STATUS_SUCCESS);
        ASSERT_EQ(zv_graph_num_states(g.get()), 3 * k - 2);  // the start state and every n-gram's
        EXPECT_EQ(zv_graph_num_arcs(g.get()), 6 * k - 6);
        const std::vector<std::vector<Arc>> arcs = arcs_by_state(g.get());
        for (const std::vector<Arc> &state : arcs) {
            for (const Arc &a : state) ASSERT_EQ(a.input, 0);  // words without phonemes: epsilon arcs only
        }
        const auto word = [k](int32_t i) { return zv_test::trigram_chain_word(k, i); };

        // Every word a unigram; the chain's head last, taken first.
        ASSERT_EQ(arcs[0].size(), static_cast<size_t>(k));
        for (const Arc &a : arcs[0]) EXPECT_EQ(a.weight, cost.unigram);
        ASSERT_EQ(arcs[0].back().output, word(0) + 1);
        std::set<int32_t> seen = {0};
        int32_t unigram = arcs[0].back().target;  // of word i, down the chain
        seen.insert(unigram);
        const Arc *into_bigram = word_arc(arcs[unigram], word(1));
        ASSERT_NE(into_bigram, nullptr);
        int32_t bigram = into_bigram->target;  // of words i and i + 1
        seen.insert(bigram);
        for (int32_t i = 0; i + 2 < k; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(backoff_arc(arcs[unigram]).target, 0);
            EXPECT_EQ(backoff_arc(arcs[unigram]).weight, cost.unigram_backoff);
            // Directly: the trigram's word arc, then its backoff arc, both
            // after the bigram's backoff arc in its list.
            ASSERT_EQ(arcs[bigram].size(), 2u);
            const Arc &direct = arcs[bigram][1];
            ASSERT_EQ(direct.output, word(i + 2) + 1);
            EXPECT_EQ(direct.weight, cost.trigram);
            const int32_t trigram = direct.target;
            ASSERT_EQ(arcs[trigram].size(), 1u);
            const Arc &down = backoff_arc(arcs[trigram]);
            EXPECT_EQ(down.weight, 0);
            // By backing off: the bigram's backoff arc into the next word's
            // unigram state, then the next bigram's word arc.
            const Arc &back = backoff_arc(arcs[bigram]);
            EXPECT_EQ(back.weight, cost.bigram_backoff);
            const Arc *next = word_arc(arcs[back.target], word(i + 2));
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->weight, cost.bigram);
            ASSERT_EQ(next->target, down.target);  // both ways meet
            ASSERT_TRUE(seen.insert(trigram).second);
            ASSERT_TRUE(seen.insert(back.target).second);
            ASSERT_TRUE(seen.insert(next->target).second);
            unigram = back.target;
            bigram = next->target;
        }
        // The last bigram backs off to the last word, whose state has only
        // its own backoff arc.
        ASSERT_EQ(arcs[bigram].size(), 1u);
        const int32_t last = backoff_arc(arcs[bigram]).target;
        EXPECT_TRUE(seen.insert(last).second);
        ASSERT_EQ(arcs[last].size(), 1u);
        EXPECT_EQ(backoff_arc(arcs[last]).target, 0);
        EXPECT_EQ(seen.size(), static_cast<size_t>(3 * k - 2));  // the walk met every state
    }
}

}  // namespace
