// Allocation failures of the gram set and the count tree, swept with the
// failing allocator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "lm/count.h"
#include "lm/gram.h"
#include "foundation/bit_field.h"
#include "support/alloc_sweep.h"
#include "support/lm_fixtures.h"
#include "support/ngram_fixtures.h"
#include "support/temp_dir.h"

namespace {

using zv_test::CountPtr;
using zv_test::GramPtr;
using zv_test::LexiconPtr;
using zv_test::TempDir;
using zv_test::fail_each_allocation;
using zv_test::lexicon_of_size;
using zv_test::make_count;
using zv_test::make_gram;

const zv_test::Sequences kShape = {{0, 1}, {0, 2}, {2}, {1, 2, 0}};

}  // namespace

// Each sweep below reuses one out pointer, deletes whatever it holds after every step, and checks
// that a failed init or load leaves that pointer null while a successful one matches a reference
// built without failures.
TEST(GramCountAlloc, FailedInitsAndLoadsHandNothingOut) {
    TempDir dir;
    LexiconPtr lexicon = lexicon_of_size(3);
    GramPtr shape = make_gram(3, lexicon.get(), kShape);
    CountPtr counted = make_count(shape.get(), kShape);
    // The saved files are the inputs of the load sweeps further down, so a failed save stops the
    // test here rather than showing up as load errors later.
    ASSERT_EQ(zv_gram_save(shape.get(), dir.path("g.bin").c_str()), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_count_save(counted.get(), dir.path("c.bin").c_str()), ZV_STATUS_SUCCESS);

    const std::string gram_path = dir.path("g.bin");
    const std::string count_path = dir.path("c.bin");
    // root { 1 { 0 { 2 } }, 0, 1 { 2, 0 { 1 } } }: the two 1s merge, and so do their 0s.
    const std::string twice_path = dir.write(
        "twice.bin", zv_test::count_file(9, 2, {5, 3, 2, 1, 1, 2, 1, 1, 1}, "000011101001001111", {0, 2, 1, 3, 1, 2, 3, 1, 2}));
    // Shared by the init and load sweeps, so each check has to delete the gram before the next
    // step writes the pointer again.
    zv_gram_t *gram = nullptr;
    fail_each_allocation([&] { return zv_gram_init(3, lexicon.get(), &gram); },
                         [&](zv_status_t status) {
                             if (status != ZV_STATUS_SUCCESS) {
                                 EXPECT_EQ(gram, nullptr);
                             }
                             zv_gram_delete(gram);
                         });
    fail_each_allocation([&] { return zv_gram_load(gram_path.c_str(), lexicon.get(), &gram); },
                         [&](zv_status_t status) {
                             if (status != ZV_STATUS_SUCCESS) {
                                 // The file was just written and is valid, so out of memory is the
                                 // only failure the load may report; the init sweep above checks
                                 // the null pointer alone.
                                 EXPECT_EQ(status, ZV_STATUS_OUT_OF_MEMORY);
                                 EXPECT_EQ(gram, nullptr);
                             } else {
                                 EXPECT_TRUE(zv_gram_is_equal(gram, shape.get()));
                             }
                             zv_gram_delete(gram);
                         });
    // Lists that run ascending (1 3), then descending (2 0), then in no
    // order (4), with repeats found in each run: root { 1, 3, 2, 0 { 1 },
    // 4 { 0 }, 0 { 2 }, 4 { 1 } }.
    const std::string runs_path = dir.write(
        "runs.bin", zv_test::count_file({{0, -1, 9}, {1, 1, 1}, {1, 3, 1}, {1, 2, 1}, {1, 0, 5}, {2, 1, 1}, {1, 4, 5},
                                         {2, 0, 1}, {1, 0, 4}, {2, 2, 1}, {1, 4, 3}, {2, 1, 1}}));
    // A load with no failures gives the reference tree that every successful step of the sweep is
    // compared against.
    zv_count_t *runs = nullptr;
    ASSERT_EQ(zv_count_load(runs_path.c_str(), &runs), ZV_STATUS_SUCCESS);
    CountPtr runs_ptr(runs);
    // The sweep overwrites runs, but runs_ptr still owns the reference loaded above, so deleting
    // each step's tree leaves the reference intact.
    fail_each_allocation([&] { return zv_count_load(runs_path.c_str(), &runs); },
                         [&](zv_status_t status) {
                             if (status != ZV_STATUS_SUCCESS) {
                                 EXPECT_EQ(runs, nullptr);
                             } else {
                                 EXPECT_TRUE(zv_count_is_equal(runs, runs_ptr.get()));
                             }
                             zv_count_delete(runs);
                         });
    zv_count_t *twice = nullptr;
    ASSERT_EQ(zv_count_load(twice_path.c_str(), &twice), ZV_STATUS_SUCCESS);
    CountPtr twice_ptr(twice);
    // After the repeats merge, the root holds 0 and 1, the merged 1 holds 0 and 2, and the merged
    // 0 holds 2 and 1, giving two children at each of these three levels.
    ASSERT_EQ(twice->root->num_children, 2);
    ASSERT_EQ(twice->root->children[1]->num_children, 2);
    ASSERT_EQ(twice->root->children[1]->children[0]->num_children, 2);
    zv_count_t *count = nullptr;
    // A failure can come while two repeated subtrees are being merged, so this sweep covers the
    // merging path of the reader.
    fail_each_allocation([&] { return zv_count_load(twice_path.c_str(), &count); },
                         [&](zv_status_t status) {
                             if (status != ZV_STATUS_SUCCESS) {
                                 EXPECT_EQ(count, nullptr);
                             } else {
                                 EXPECT_TRUE(zv_count_is_equal(count, twice));
                             }
                             zv_count_delete(count);
                         });
    // Init only builds from shape, so just the null out pointer is checked on failure.
    fail_each_allocation([&] { return zv_count_init(shape.get(), &count); },
                         [&](zv_status_t status) {
                             if (status != ZV_STATUS_SUCCESS) {
                                 EXPECT_EQ(count, nullptr);
                             }
                             zv_count_delete(count);
                         });
    fail_each_allocation([&] { return zv_count_load(count_path.c_str(), &count); },
                         [&](zv_status_t status) {
                             if (status != ZV_STATUS_SUCCESS) {
                                 // As with the gram file, a valid count file can fail only for
                                 // lack of memory.
                                 EXPECT_EQ(status, ZV_STATUS_OUT_OF_MEMORY);
                                 EXPECT_EQ(count, nullptr);
                             } else {
                                 EXPECT_TRUE(zv_count_is_equal(count, counted.get()));
                             }
                             zv_count_delete(count);
                         });
}

// A failed insertion keeps the nodes made for the words before it, and the
// set stays well formed; failed saves report it and leave nothing behind.
TEST(GramCountAlloc, FailedInsertsAndSaves) {
    TempDir dir;
    LexiconPtr lexicon = lexicon_of_size(3);
    // Against kShape only the prefix {1} exists, so a full insert needs new nodes for 0, 2 and 2,
    // and the sweep can fail at each of them.
    const std::vector<int32_t> sequence = {1, 0, 2, 2};
    GramPtr gram = make_gram(4, lexicon.get(), kShape);
    // The same gram is used for every step, so the check must work whatever earlier steps already
    // added.
    fail_each_allocation([&] { return zv_gram_insert(gram.get(), sequence.data(), 4); },
                         [&](zv_status_t) {
                             // The longest prefix present, then nothing beyond it.
                             int32_t present = 0;
                             // A prefix that is absent gives a negative child count; the loop
                             // stops at the first one, leaving present as the length of the
                             // longest prefix found, from 0 to 4.
                             while (present < 4 && zv_gram_num_children(gram.get(), sequence.data(), present + 1) >= 0) {
                                 ++present;
                             }
                             for (int32_t k = present + 1; k <= 4; ++k) {
                                 EXPECT_EQ(zv_gram_num_children(gram.get(), sequence.data(), k), -1);
                             }
                             // Rebuilding from kShape and inserting only the present prefix shows
                             // that the failed insert added exactly those nodes and nothing else.
                             GramPtr copy = make_gram(4, lexicon.get(), kShape);
                             zv_gram_insert(copy.get(), sequence.data(), present);
                             EXPECT_TRUE(zv_gram_is_equal(gram.get(), copy.get()));
                         },
                         false);
    CountPtr count = make_count(gram.get(), kShape);
    const std::string path = dir.path("out.bin");
    // A save under failing allocation may succeed or report out of memory, and no other status is
    // accepted.
    fail_each_allocation([&] { return zv_gram_save(gram.get(), path.c_str()); },
                         [&](zv_status_t status) {
                             EXPECT_TRUE(status == ZV_STATUS_SUCCESS || status == ZV_STATUS_OUT_OF_MEMORY);
                         });
    fail_each_allocation([&] { return zv_count_save(count.get(), path.c_str()); },
                         [&](zv_status_t status) {
                             EXPECT_TRUE(status == ZV_STATUS_SUCCESS || status == ZV_STATUS_OUT_OF_MEMORY);
                         });
}

// Walks deeper than their in-place stack take one heap block first; when it
// can't be had they change nothing.
TEST(GramCountAlloc, DeepWalksWithoutTheirStackChangeNothing) {
    LexiconPtr lexicon = lexicon_of_size(3);
    const std::vector<int32_t> chain = zv_test::chain_of(100, 3);
    GramPtr gram = make_gram(100, lexicon.get(), {chain});
    GramPtr other = make_gram(100, lexicon.get(), {chain, {1}});
    CountPtr count = make_count(gram.get(), {chain});
    CountPtr more = make_count(gram.get(), {chain, chain});
    fail_each_allocation(
        [&] {
            // The result of intersect is not used; success is read from the tree, where dropping
            // {1} leaves the root with one child instead of two.
            zv_gram_intersect(other.get(), gram.get());
            return zv_gram_num_children(other.get(), nullptr, 0) == 1 ? ZV_STATUS_SUCCESS : ZV_STATUS_OUT_OF_MEMORY;
        },
        [&](zv_status_t status) {
            // A failed intersect has to leave other untouched, still holding both the chain and
            // {1}.
            EXPECT_EQ(zv_gram_num_children(other.get(), nullptr, 0), status == ZV_STATUS_SUCCESS ? 1 : 2);
        },
        false);
    fail_each_allocation(
        [&] {
            // more counts the chain twice, so a full merge raises the root count from 1 to 3,
            // while a failed one must leave it at 1.
            zv_count_merge(count.get(), more.get());
            return count->root->count == 3 ? ZV_STATUS_SUCCESS : ZV_STATUS_OUT_OF_MEMORY;
        },
        [&](zv_status_t status) { EXPECT_EQ(count->root->count, status == ZV_STATUS_SUCCESS ? 3 : 1); }, false);
}

// The node reader under an existing tree, failing at each allocation: the
// nodes read so far stay under the parent, every list ascending without
// repeats, and go with the tree.
TEST(GramCountAlloc, FailedNodeReaderLeavesAWellFormedTree) {
    LexiconPtr lexicon = lexicon_of_size(6);
    // A subtree 1 { 4, 2 { 5 }, 0, 2 { 3, 0 }, 5 }: 1 and its 2 are in the
    // tree already, with children of their own.
    const std::vector<zv_test::CountNode> subtree = {{0, 1, 0}, {1, 4, 0}, {1, 2, 0}, {2, 5, 0}, {1, 0, 0},
                                                     {1, 2, 0}, {2, 3, 0}, {2, 0, 0}, {1, 5, 0}};
    // The subtree is written in the gram file layout with 3-bit word fields, and its bytes are
    // copied into 32-bit words for the reader.
    const std::vector<uint8_t> bytes = zv_test::gram_file(subtree, 3);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    const uint32_t *structure = words.data() + 1;
    // The word fields follow the structure bits, at 2 bits per node rounded up to whole words: 9
    // nodes take 18 bits, so (18 + 31) / 32 is 1 word.
    const uint32_t *word_fields = structure + (2 * subtree.size() + 31) / 32;
    const zv_test::Sequences had = {{1, 2, 4}, {1, 3}, {0}};
    GramPtr whole = make_gram(3, lexicon.get(), had);
    int32_t structure_cursor = 1;
    int32_t word_cursor = 0;
    zv_gram_node_t *node = nullptr;
    // The reader fills the existing root, so the 1 and its 2 from had take the new children in
    // place of gaining duplicate siblings.
    ASSERT_EQ(zv_gram_load_helper(whole->root, structure, &structure_cursor, word_fields, 3, &word_cursor, &node),
              ZV_STATUS_SUCCESS);
    // The expected set is had joined with every path of the subtree, with the repeated 2 read as
    // one node.
    ASSERT_TRUE(zv_gram_is_equal(
        whole.get(), make_gram(3, lexicon.get(), {{1, 2, 4}, {1, 2, 5}, {1, 2, 3}, {1, 2, 0}, {1, 3}, {1, 4}, {1, 0},
                                                  {1, 5}, {0}})
                         .get()));
    std::vector<GramPtr> kept;
    // Each step builds a fresh gram from had and resets both cursors to their starting values, so
    // every step reads the same input into the same starting tree.
    fail_each_allocation(
        [&] {
            zv_failing_alloc_pause(1);
            kept.push_back(make_gram(3, lexicon.get(), had));
            zv_failing_alloc_pause(0);
            structure_cursor = 1;
            word_cursor = 0;
            return zv_gram_load_helper(kept.back()->root, structure, &structure_cursor, word_fields, 3, &word_cursor,
                                       &node);
        },
        [&](zv_status_t status) {
            zv_failing_alloc_pause(1);
            if (status == ZV_STATUS_SUCCESS) {
                EXPECT_TRUE(zv_gram_is_equal(kept.back().get(), whole.get()));
            }
            // An explicit stack visits every node; comparing neighbours with a strict less-than
            // shows each child list is ascending and has no repeated words.
            std::vector<const zv_gram_node_t *> todo = {kept.back()->root};
            while (!todo.empty()) {
                const zv_gram_node_t *n = todo.back();
                todo.pop_back();
                for (int32_t i = 0; i < n->num_children; ++i) {
                    if (i > 0) {
                        EXPECT_LT(n->children[i - 1]->word, n->children[i]->word);
                    }
                    todo.push_back(n->children[i]);
                }
            }
            // Dropping the step's gram frees the partly read tree together with the rest of it.
            kept.pop_back();
            zv_failing_alloc_pause(0);
        },
        false);
}

// The repeated chain (support/ngram_fixtures.h): m levels, m * m / 2 leaves
// under the last, and under each level a side chain that merges into the
// chain down to the bottom. Read with the repeats found as they come, the
// allocations stay a small multiple of the nodes; merged when each parent
// ends, the long list was copied once per level (m * m * m / 2 pointers).
TEST(GramCountAlloc, RepeatedChainReadsInAllocationsLinearInItsNodes) {
    // With 128 levels the bottom has 128 * 128 / 2 = 8192 leaves, and copying that list once per
    // level would mean 128 * 128 * 128 / 2 = 1048576 pointers, far beyond the per-node budget
    // below.
    constexpr int32_t kLevels = 128;
    constexpr uint64_t kBytesPerNode = 128;
    TempDir dir;
    const zv_test::RepeatedChain shape = zv_test::repeated_chain(kLevels, true, true);
    const uint64_t nodes = shape.nodes.size();
    LexiconPtr lexicon = lexicon_of_size(shape.words);
    const std::string gram_path =
        dir.write("g.bin", zv_test::gram_file(shape.nodes, zv_bit_field_width(static_cast<uint64_t>(shape.words))));
    const std::string count_path = dir.write("c.bin", zv_test::count_file(shape.nodes));
    // The chain runs through word 0 at every level, so these 128 zeros lead to the bottom node
    // that holds the leaves.
    const std::vector<int32_t> chain(kLevels, 0);

    zv_failing_alloc_fail_at(0);
    zv_gram_t *gram = nullptr;
    ASSERT_EQ(zv_gram_load(gram_path.c_str(), lexicon.get(), &gram), ZV_STATUS_SUCCESS);
    // The byte total is read right after the load, so it covers only what the load allocated.
    const uint64_t gram_bytes = zv_failing_alloc_bytes();
    GramPtr gram_ptr(gram);
    EXPECT_EQ(zv_gram_num_children(gram, chain.data(), kLevels), shape.leaves);
    // Keeping the bytes under a fixed amount per node is what rules out copying the long list once
    // per level.
    EXPECT_LE(gram_bytes, kBytesPerNode * nodes);

    zv_failing_alloc_fail_at(0);
    zv_count_t *count = nullptr;
    ASSERT_EQ(zv_count_load(count_path.c_str(), &count), ZV_STATUS_SUCCESS);
    const uint64_t count_bytes = zv_failing_alloc_bytes();
    CountPtr count_ptr(count);
    const zv_count_node_t *bottom = count->root;
    // Following the first child 128 times reaches the bottom of the chain, just as the zero path
    // does for the gram above.
    for (int32_t d = 0; d < kLevels; ++d) bottom = bottom->children[0];
    EXPECT_EQ(bottom->num_children, shape.leaves);
    EXPECT_LE(count_bytes, kBytesPerNode * nodes);
}
