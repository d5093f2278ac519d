/*
 * Tests the count tree: a tree of word nodes shaped by a gram set, whose counts rise as sequences
 * are inserted along their paths, along with merging, equality, validity and the binary file that
 * save writes and that load or the checked file view reads. Trees come from the fixtures make_gram
 * and make_count. Files are either saved from trees or assembled with count_file from a node
 * count, a word width, counts, a string of open and close marks, and word values. Most checks
 * flatten a tree into preorder with nodes_of and compare it with hand-traced lists or with a model
 * built beside it.
 */
#include "lm/count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/hash.h"
#include "support/byte_writer.h"
#include "support/lm_fixtures.h"
#include "support/temp_dir.h"

namespace {

using zv_test::ByteWriter;
using zv_test::CountPtr;
using zv_test::GramPtr;
using zv_test::LexiconPtr;
using zv_test::Sequences;
using zv_test::TempDir;
using zv_test::count_file;
using zv_test::file_bytes;
using zv_test::lexicon_of_size;
using zv_test::make_count;
using zv_test::make_gram;

zv_status_t load(const std::string &path, CountPtr *out) {
    // The output starts as a non-null sentinel, so a failed load is seen to write nullptr back
    // rather than leave the pointer alone.
    zv_count_t *count = reinterpret_cast<zv_count_t *>(1);
    const zv_status_t status = zv_count_load(path.c_str(), &count);
    if (status != ZV_STATUS_SUCCESS) {
        EXPECT_EQ(count, nullptr);
    }
    // Ownership passes to out only on success; on failure out is cleared, so a stale tree from an
    // earlier case never survives.
    out->reset(status == ZV_STATUS_SUCCESS ? count : nullptr);
    return status;
}

// (word, count) of every node in preorder.
std::vector<std::pair<int32_t, int64_t>> nodes_of(const zv_count_t *count) {
    std::vector<std::pair<int32_t, int64_t>> nodes;
    std::vector<const zv_count_node_t *> todo = {count->root};
    while (!todo.empty()) {
        const zv_count_node_t *n = todo.back();
        todo.pop_back();
        nodes.emplace_back(n->word, n->count);
        // Children are pushed last to first so the first child is popped next, giving preorder;
        // the explicit stack lets chains of any depth be walked without recursion.
        for (int32_t i = n->num_children - 1; i >= 0; --i) todo.push_back(n->children[i]);
    }
    return nodes;
}

// Only the counts, in the same preorder, which is the form most cases compare against.
std::vector<int64_t> counts_of(const zv_count_t *count) {
    std::vector<int64_t> counts;
    for (const auto &node : nodes_of(count)) counts.push_back(node.second);
    return counts;
}

// In preorder this shape gives root, 0, (0 1), (0 2), 2, with each node's children in ascending
// word order.
const Sequences kShape = {{0, 1}, {0, 2}, {2}};
// Five sequences give the root 5. Three start with 0, so node 0 counts 3, (0 1) twice gives 2 and
// (0 2) gives 1. (2 0) stops at node 2 with 1, and (1 0) counts only the root because 1 has no
// node.
const Sequences kCounted = {{0, 1}, {1, 0}, {0, 2}, {2, 0}, {0, 1}};
// The bytes save must write for the kCounted tree, which load and zv_count_file_parse must also
// accept; the parsed header reads back as 5 nodes and word width 2.
const std::vector<uint8_t> kExampleFile = {
    0x05, 0, 0, 0, 0x02, 0, 0, 0,                     // n, w
    0x05, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0,  // counts
    0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0,  //
    0x01, 0, 0, 0, 0, 0, 0, 0,                     //
    0x68, 0x03, 0, 0,                              // structure
    0xE4, 0x03, 0, 0,                              // word fields
};

}  // namespace

TEST(CountFile, ExampleFileByteForByte) {
    TempDir dir;
    LexiconPtr lexicon = lexicon_of_size(3);
    GramPtr gram = make_gram(2, lexicon.get(), kShape);
    CountPtr count = make_count(gram.get(), kCounted);
    EXPECT_EQ(counts_of(count.get()), (std::vector<int64_t>{5, 3, 2, 1, 1}));
    EXPECT_TRUE(zv_count_is_valid(count.get()));
    // Save must reproduce the fixed bytes exactly, so any change to the layout or field order
    // fails this comparison first.
    ASSERT_EQ(zv_count_save(count.get(), dir.path("c.bin").c_str()), ZV_STATUS_SUCCESS);
    EXPECT_EQ(file_bytes(dir.path("c.bin")), kExampleFile);
    CountPtr back;
    ASSERT_EQ(load(dir.write("in.bin", kExampleFile), &back), ZV_STATUS_SUCCESS);
    // The loaded order equals the tree's depth, 2, which here matches the order it was saved with.
    EXPECT_EQ(back->order, 2);
    EXPECT_TRUE(zv_count_is_equal(back.get(), count.get()));

    // The checked view that readers walking the file themselves use.
    zv_count_file_t file;
    ASSERT_EQ(zv_count_file_parse(kExampleFile.data(), kExampleFile.size(), &file), ZV_STATUS_SUCCESS);
    EXPECT_EQ(file.num_nodes, 5);
    EXPECT_EQ(file.word_bits, 2);
    EXPECT_EQ(file.depth, 2);
    // The root reads as word -1 because its stored value is 0, and values below the root are word
    // plus one.
    const int32_t words[] = {-1, 0, 1, 2, 2};
    const int64_t counts[] = {5, 3, 2, 1, 1};
    for (int64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(zv_count_file_word(&file, i), words[i]);
        EXPECT_EQ(zv_count_file_count(&file, i), counts[i]);
    }
}

TEST(CountTree, MadeFromAGramSet) {
    LexiconPtr lexicon = lexicon_of_size(3);
    GramPtr gram = make_gram(3, lexicon.get(), kShape);
    CountPtr count = make_count(gram.get(), {});
    EXPECT_EQ(count->order, 3);
    // A fresh tree mirrors the gram set in preorder with every count at 0.
    EXPECT_EQ(nodes_of(count.get()),
              (std::vector<std::pair<int32_t, int64_t>>{{-1, 0}, {0, 0}, {1, 0}, {2, 0}, {2, 0}}));
    // All-zero counts fail validity, because the root must count above 0.
    EXPECT_FALSE(zv_count_is_valid(count.get()));

    // With an empty gram set only the root exists: counting (0 1) raises the root to 1, and no
    // children array is allocated.
    CountPtr lone = make_count(make_gram(2, lexicon.get(), {}).get(), {{0, 1}});
    EXPECT_EQ(nodes_of(lone.get()), (std::vector<std::pair<int32_t, int64_t>>{{-1, 1}}));
    EXPECT_EQ(lone->root->children, nullptr);

    // A set deeper than its order gives its whole shape.
    CountPtr deep = make_count(make_gram(1, lexicon.get(), {{1, 1, 1, 1}, {2}}).get(), {{1, 1, 1, 1, 1}});
    EXPECT_EQ(deep->order, 1);
    // Counting (1 1 1 1 1) walks the four-deep branch down to its leaf and adds 1 at each level;
    // the unvisited node 2 stays at 0.
    EXPECT_EQ(counts_of(deep.get()), (std::vector<int64_t>{1, 1, 1, 1, 1, 0}));
}

TEST(CountTree, CountingFollowsThePathUntilItLeaves) {
    LexiconPtr lexicon = lexicon_of_size(3);
    GramPtr gram = make_gram(2, lexicon.get(), kShape);  // root, 0, (0 1), (0 2), 2
    struct Case {
        std::vector<int32_t> sequence;
        std::vector<int64_t> counts;
    };
    // Each case counts one sequence into a fresh tree. The root always gains 1, even for the empty
    // sequence or one that starts with a negative word.
    const Case cases[] = {
        {{}, {1, 0, 0, 0, 0}},
        {{1, 0}, {1, 0, 0, 0, 0}},           // 1 is no unigram: only the total
        {{0, 0, 2}, {1, 1, 0, 0, 0}},         // stops at (0 0), though 2 is a unigram
        {{0, 2, 2, 2}, {1, 1, 0, 1, 0}},      // longer than the tree: down to the leaf
        {{2, 0}, {1, 0, 0, 0, 1}},
        {{-1, 0}, {1, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        CountPtr count = make_count(gram.get(), {c.sequence});
        EXPECT_EQ(counts_of(count.get()), c.counts);
    }
    CountPtr count = make_count(gram.get(), {});
    // A null sequence with a negative length is treated as empty, so only the root total rises.
    EXPECT_EQ(zv_count_insert(count.get(), nullptr, -3), ZV_STATUS_SUCCESS);
    EXPECT_EQ(counts_of(count.get()), (std::vector<int64_t>{1, 0, 0, 0, 0}));
}

TEST(CountTree, MergeAddsPlaceByPlace) {
    LexiconPtr lexicon = lexicon_of_size(4);
    GramPtr gram = make_gram(2, lexicon.get(), kShape);
    CountPtr count = make_count(gram.get(), kCounted);
    CountPtr other = make_count(gram.get(), {{0, 2}, {2}});
    zv_count_merge(count.get(), other.get());
    // kCounted plus (0 2) and (2): root 5+2, node 0 3+1, (0 1) 2+0, (0 2) 1+1, node 2 1+1. The
    // tree merged from is left unchanged.
    EXPECT_EQ(counts_of(count.get()), (std::vector<int64_t>{7, 4, 2, 2, 2}));
    EXPECT_EQ(counts_of(other.get()), (std::vector<int64_t>{2, 1, 0, 1, 1}));

    // Different shapes: children paired by position up to the shorter list,
    // nothing read outside either tree.
    CountPtr wide = make_count(make_gram(2, lexicon.get(), {{1, 0}, {1, 1}, {1, 2}, {1, 3}}).get(),
                               {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 3}});
    zv_count_merge(count.get(), wide.get());
    // root 7+5; child 0 (4) + child 1 (5); (0 1) + (1 0); (0 2) + (1 1); 2 unpaired.
    EXPECT_EQ(counts_of(count.get()), (std::vector<int64_t>{12, 9, 3, 3, 2}));
    zv_count_merge(wide.get(), count.get());
    // Root 5+12 = 17, child 1 (5) + child 0 (9) = 14, (1 0) 1+3 and (1 1) 1+3 give 4 each, while
    // (1 2) and (1 3) have no partner and keep 1 and 2.
    EXPECT_EQ(counts_of(wide.get()), (std::vector<int64_t>{17, 14, 4, 4, 1, 2}));

    // Counts from files may be anything: sums stop at the ends of int64.
    count->root->count = INT64_MAX - 1;
    // The root sum INT64_MAX - 1 plus wide's root of 17 clamps at INT64_MAX instead of wrapping to
    // a negative value.
    zv_count_merge(count.get(), wide.get());
    EXPECT_EQ(count->root->count, INT64_MAX);
}

TEST(CountTree, EqualityAndValidity) {
    LexiconPtr lexicon = lexicon_of_size(3);
    GramPtr gram = make_gram(2, lexicon.get(), kShape);
    CountPtr count = make_count(gram.get(), kCounted);
    EXPECT_TRUE(zv_count_is_equal(count.get(), make_count(gram.get(), kCounted).get()));
    // Equality needs the same order, shape and counts: a different order, other counts or a tree
    // without node 2 each compare unequal.
    EXPECT_FALSE(zv_count_is_equal(count.get(), make_count(make_gram(3, lexicon.get(), kShape).get(), kCounted).get()));
    EXPECT_FALSE(zv_count_is_equal(count.get(), make_count(gram.get(), {{0, 1}}).get()));
    EXPECT_FALSE(zv_count_is_equal(count.get(), make_count(make_gram(2, lexicon.get(), {{0, 1}, {0, 2}}).get(), {}).get()));

    // Counts in preorder: root, 0, (0 1), (0 2), 2.
    struct Case {
        std::vector<int64_t> counts;
        bool valid;
    };
    // Valid means a positive root, every leaf above 0, and each parent at least the sum of its
    // children. {4, 3, 2, 1, 1} passes with 4 = 3 + 1. {5, 2, 2, 1, 1} fails because node 0 counts
    // 2 under children summing to 3, and {3, 3, 2, 1, 1} fails because 3 < 3 + 1.
    const Case cases[] = {
        {{5, 3, 2, 1, 1}, true},
        {{4, 3, 2, 1, 1}, true},
        {{0, 0, 0, 0, 0}, false},
        {{5, 3, 2, 1, 0}, false},                // a leaf counting 0
        {{5, 3, 2, 1, -1}, false},
        {{0, 3, 2, 1, 1}, false},                // the root counting 0
        {{5, 2, 2, 1, 1}, false},                // children above their parent
        {{3, 3, 2, 1, 1}, false},
        {{INT64_MAX, INT64_MAX, INT64_MAX, 1, 1}, false},  // the children's sum beyond int64
        {{INT64_MAX, INT64_MAX - 1, INT64_MAX - 2, 1, 1}, true},
    };
    for (const Case &c : cases) {
        // The nodes are gathered by hand in the preorder that the counts list uses, then
        // overwritten with each case's values.
        std::vector<zv_count_node_t *> order = {count->root};
        order.push_back(count->root->children[0]);
        order.push_back(order[1]->children[0]);
        order.push_back(order[1]->children[1]);
        order.push_back(count->root->children[1]);
        for (size_t i = 0; i < order.size(); ++i) order[i]->count = c.counts[i];
        EXPECT_EQ(zv_count_is_valid(count.get()), c.valid) << ::testing::PrintToString(c.counts);
    }
}

TEST(CountFile, WordWidths) {
    TempDir dir;
    LexiconPtr lexicon = lexicon_of_size(1);
    const std::string path = dir.path("c.bin");
    struct Case {
        Sequences shape;
        int32_t width;
    };
    // The expected value is the header's second field, the word width in bits. It grows with the
    // largest word id in the shape, reaching 31 for 1 << 30.
    const Case cases[] = {
        {{}, 1},    {{{0}}, 1},   {{{1}}, 2},   {{{0, 1}}, 2},         {{{2}}, 2},
        {{{3}}, 3}, {{{4}}, 3},   {{{5}}, 4},   {{{8}}, 4},            {{{1000, 7}}, 11},
        {{{1 << 30}}, 31},
    };
    for (const Case &c : cases) {
        GramPtr gram = make_gram(2, lexicon.get(), c.shape);
        CountPtr count = make_count(gram.get(), c.shape);
        // Saved trees load back with their depth as order, so order is set to depth before
        // comparing with the reloaded tree.
        count->order = count->depth;
        ASSERT_EQ(zv_count_save(count.get(), path.c_str()), ZV_STATUS_SUCCESS);
        const std::vector<uint8_t> bytes = file_bytes(path);
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(bytes[4], c.width);
        CountPtr back;
        ASSERT_EQ(load(path, &back), ZV_STATUS_SUCCESS);
        EXPECT_TRUE(zv_count_is_equal(back.get(), count.get()));
    }
    // A word id no field of 31 bits holds, or none at all: no file.
    const std::string refused = dir.path("refused.bin");
    // Words above 1 << 30, or negative ones, are refused with INVALID_ARGUMENT before any file is
    // created, so no partial output is left.
    for (int32_t word : {(1 << 30) + 1, INT32_MAX, -1, INT32_MIN}) {
        CountPtr count = make_count(make_gram(2, lexicon.get(), {{0, word}}).get(), {});
        EXPECT_EQ(zv_count_save(count.get(), refused.c_str()), ZV_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(zv_file_exists(refused.c_str()));
    }
    CountPtr count = make_count(make_gram(2, lexicon.get(), kShape).get(), kCounted);
    // A path in a missing directory and a device whose writes fail both report IO_ERROR; the
    // device case runs only where the host has it.
    EXPECT_EQ(zv_count_save(count.get(), dir.path("no/such/dir/c.bin").c_str()), ZV_STATUS_IO_ERROR);
    if (zv_test::have_dev_full()) {
        EXPECT_EQ(zv_count_save(count.get(), "/dev/full"), ZV_STATUS_IO_ERROR);
    }
}

TEST(CountFile, MalformedFilesAreRefused) {
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
    };
    // Both zv_count_load and zv_count_file_parse must refuse each case with INVALID_ARGUMENT.
    // Structure strings open a node with 0 and close it with 1, and word values are word plus one,
    // with 0 kept for the root.
    const Case cases[] = {
        {"empty", {}},
        {"shorter than the header", {1, 0, 0, 0, 1, 0, 0}},
        {"no nodes", count_file(0, 2, {}, "", {})},
        {"negative node count", count_file(-5, 2, {}, "", {})},
        {"word width 0", count_file(1, 0, {1}, "01", {})},
        {"word width 32", ByteWriter().i32(1).i32(32).i64(1).u32(2).u32(0).take()},
        {"negative word width", count_file(1, -1, {1}, "01", {})},
        {"huge node count, few bytes", ByteWriter().i32(INT32_MAX).i32(2).i64(1).u32(2).u32(0).take()},
        {"one byte short", std::vector<uint8_t>(kExampleFile.begin(), kExampleFile.end() - 1)},
        {"counts cut", std::vector<uint8_t>(kExampleFile.begin(), kExampleFile.begin() + 30)},
        {"more nodes than declared", count_file(2, 2, {1, 1}, "000111", {0, 1, 1})},
        {"root closed early", count_file(3, 2, {1, 1, 1}, "010101", {0, 1, 1})},
        {"root never closed", count_file(2, 2, {1, 1}, "0010", {0, 1})},
        {"word value 0 below the root", count_file(2, 2, {1, 1}, "0011", {0, 0})},
        {"root word value not 0", count_file(2, 2, {1, 1}, "0011", {1, 1})},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CountPtr back;
        EXPECT_EQ(load(dir.write("bad.bin", c.file), &back), ZV_STATUS_INVALID_ARGUMENT);
        zv_count_file_t file;
        EXPECT_EQ(zv_count_file_parse(c.file.data(), c.file.size(), &file), ZV_STATUS_INVALID_ARGUMENT);
    }
    CountPtr back;
    // A missing file is an I/O failure, kept apart from a malformed one.
    EXPECT_EQ(load(dir.path("missing.bin"), &back), ZV_STATUS_IO_ERROR);

    // Accepted as they stand: trailing bytes, counts that aren't valid, and
    // a word twice under one parent (one node: the last count, all children).
    std::vector<uint8_t> longer = kExampleFile;
    // Three bytes after a complete file are ignored, and the tree loads unchanged.
    longer.insert(longer.end(), {1, 2, 3});
    ASSERT_EQ(load(dir.write("long.bin", longer), &back), ZV_STATUS_SUCCESS);
    EXPECT_EQ(counts_of(back.get()), (std::vector<int64_t>{5, 3, 2, 1, 1}));
    // root { 1 { 0 }, 0, 1 { 2 } } with counts 0, 7, -3, 4, 9, 6
    ASSERT_EQ(load(dir.write("twice.bin", count_file(6, 2, {0, 7, -3, 4, 9, 6}, "000110100111", {0, 2, 1, 1, 2, 3})),
                   &back),
              ZV_STATUS_SUCCESS);
    // The two nodes for word 1 and the two for word 0 merge. Node 0 keeps the later count 4. Node
    // 1 keeps the later 9 and gathers 0 (-3) and 2 (6), sorted by word.
    EXPECT_EQ(nodes_of(back.get()),
              (std::vector<std::pair<int32_t, int64_t>>{{-1, 0}, {0, 4}, {1, 9}, {0, -3}, {2, 6}}));
    // The root's 0 and the negative count make this tree invalid even though it loads.
    EXPECT_FALSE(zv_count_is_valid(back.get()));
}

namespace {

// A tree as a file may list it: children in any order, words repeated.
struct Listed {
    int32_t word;
    int64_t count;
    std::vector<Listed> children;
};

// Builds random listings up to depth 4 with 0 to 4 children per node. Words run 0 to 3, so sibling
// repeats are common, and counts run -10 to 89, so they need not be valid.
Listed random_listing(std::mt19937 &rng, int32_t word, int depth) {
    Listed node{word, static_cast<int64_t>(rng() % 100) - 10, {}};
    const int children = depth < 4 ? static_cast<int>(rng() % 5) : 0;
    for (int i = 0; i < children; ++i) node.children.push_back(random_listing(rng, static_cast<int32_t>(rng() % 4), depth + 1));
    return node;
}

// Writes nodes in preorder as the loader reads them: 0 opens a node and 1 closes it after its
// children. The stored value is word plus one, so the root's -1 becomes 0.
void encode(const Listed &node, std::string *structure, std::vector<uint32_t> *values, std::vector<int64_t> *counts) {
    structure->push_back('0');
    values->push_back(static_cast<uint32_t>(node.word + 1));
    counts->push_back(node.count);
    for (const Listed &child : node.children) encode(child, structure, values, counts);
    structure->push_back('1');
}

// What reading node by node gives: a repeated word finds the node made
// before, takes the later count and gathers the children of both.
struct Expected {
    int64_t count = 0;
    std::map<int32_t, Expected> children;
};

// Models the reader: a later listing overwrites the count, and std::map merges children by word
// and keeps them sorted.
void apply(const Listed &node, Expected *into) {
    into->count = node.count;
    for (const Listed &child : node.children) apply(child, &into->children[child.word]);
}

// Preorder over the sorted keys, matching nodes_of on the loaded tree.
void flatten(int32_t word, const Expected &node, std::vector<std::pair<int32_t, int64_t>> *out) {
    out->emplace_back(word, node.count);
    for (const auto &[w, child] : node.children) flatten(w, child, out);
}

}  // namespace

// Files listing children in any order and repeating words load as reading
// them node by node would: sorted lists, one node per word, the last count.
TEST(CountFile, ReaderSortsAndMergesAnyListing) {
    TempDir dir;
    auto check = [&](const Listed &root) {
        std::string structure;
        std::vector<uint32_t> values;
        std::vector<int64_t> counts;
        encode(root, &structure, &values, &counts);
        CountPtr back;
        // A width of 4 holds every value used here; the largest is word 9, stored as 10.
        ASSERT_EQ(load(dir.write("c.bin", count_file(static_cast<int32_t>(values.size()), 4, counts, structure, values)),
                       &back),
                  ZV_STATUS_SUCCESS);
        Expected expected;
        apply(root, &expected);
        std::vector<std::pair<int32_t, int64_t>> nodes;
        flatten(-1, expected, &nodes);
        EXPECT_EQ(nodes_of(back.get()), nodes);
    };
    const struct {
        const char *name;
        Listed root;
    } cases[] = {
        {"nested repeats", {-1, 9, {{1, 5, {{0, 3, {{2, 1, {}}}}}}, {0, 2, {}}, {1, 4, {{2, 1, {}}, {0, 2, {{1, 1, {}}}}}}}}},
        {"repeats in descending order",
         {-1, 9, {{3, 1, {{1, 1, {}}}}, {2, 2, {}}, {1, 3, {{0, 1, {}}}}, {2, 4, {{5, 1, {}}}}, {1, 5, {{2, 1, {}}}}, {0, 6, {}}}}},
        // Ascending (1 3), then descending (2 0), then in no order (4), a
        // repeat found in each.
        {"a repeat in every run",
         {-1, 9, {{1, 1, {}}, {3, 2, {{0, 1, {}}}}, {2, 3, {}}, {0, 4, {{1, 1, {}}}}, {4, 5, {{0, 1, {}}}},
                  {3, 6, {{2, 1, {}}}}, {0, 7, {{2, 1, {}}}}, {4, 8, {{1, 1, {}}}}, {2, 9, {{9, 1, {}}}}}}},
        {"one node opened again and again, each time adding out of order",
         {-1, 9, {{0, 1, {{5, 1, {}}}}, {0, 2, {{3, 1, {}}}}, {0, 3, {{4, 1, {}}}}, {0, 4, {{1, 1, {}}, {5, 2, {}}}},
                  {0, 5, {{2, 1, {}}, {6, 1, {}}}}}}},
        {"a repeat deep under repeats",
         {-1, 9, {{0, 1, {{1, 1, {{2, 1, {{3, 1, {}}}}}}}}, {0, 2, {{1, 2, {{2, 2, {{4, 1, {}}}}, {3, 1, {}}}}}},
                  {0, 3, {{1, 3, {{2, 3, {{3, 7, {}}}}}}}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        check(c.root);
    }
    std::mt19937 rng(23);
    // Beyond the hand-made cases, 200 random listings from a fixed seed.
    for (int trial = 0; trial < 200; ++trial) check(random_listing(rng, -1, 0));
}

// The node reader under an existing tree: the subtree's root and the words
// already there are found, take the counts read and gather the children
// read; nodes the subtree doesn't list keep their counts.
TEST(CountFile, NodeReaderMergesASubtreeUnderAParent) {
    LexiconPtr lexicon = lexicon_of_size(4);
    // These sequences give root 4 and node 0 counting 3, with (0 2) at 2 and (0 3) at 1 over (0 3
    // 1) at 1, plus node 1 at 1.
    CountPtr count = make_count(make_gram(3, lexicon.get(), {{0, 3, 1}, {0, 2}, {1}}).get(),
                                {{0, 3, 1}, {0, 2}, {0, 2}, {1}});
    // 0 { 3 { 2 }, 1, 3 { 0 } } with counts 10, 4, 1, 2, 5, 3.
    const std::vector<uint8_t> file = count_file(6, 3, {10, 4, 1, 2, 5, 3}, "000110100111", {1, 4, 3, 2, 4, 1});
    // Counts start after the two 32-bit header fields and take 48 bytes for 6 nodes. The 12
    // structure marks fit in one 32-bit word at offset 56, and six 3-bit word fields fit in one
    // more at 60.
    std::vector<int64_t> counts(6);
    std::memcpy(counts.data(), file.data() + 8, 48);
    std::vector<uint32_t> structure(1), word_fields(1);
    std::memcpy(structure.data(), file.data() + 56, 4);
    std::memcpy(word_fields.data(), file.data() + 60, 4);
    // The structure cursor starts past the subtree root's opening mark, while the word and count
    // cursors start at its own entries.
    int32_t structure_cursor = 1, word_cursor = 0, count_cursor = 0;
    zv_count_node_t *node = nullptr;
    // The subtree lands on the existing node 0, which takes 10. The first 3 takes 4 and gains 2,
    // the new 1 takes 2, and the second 3 takes 5 and gains 0. (0 2), (0 3 1) and the root's 1
    // keep their counts.
    ASSERT_EQ(zv_count_load_helper(count->root, structure.data(), &structure_cursor, word_fields.data(), 3,
                                   &word_cursor, counts.data(), &count_cursor, &node),
              ZV_STATUS_SUCCESS);
    EXPECT_EQ(node, count->root->children[0]);
    // All three cursors end just past the subtree: 12 marks, 6 words and 6 counts.
    EXPECT_EQ(structure_cursor, 12);
    EXPECT_EQ(word_cursor, 6);
    EXPECT_EQ(count_cursor, 6);
    EXPECT_EQ(nodes_of(count.get()), (std::vector<std::pair<int32_t, int64_t>>{
                                         {-1, 4}, {0, 10}, {1, 2}, {2, 2}, {3, 5}, {0, 3}, {1, 1}, {2, 1}, {1, 1}}));
}

// Siblings in no order are found through a table keyed per reading: words
// chosen to share their low bits walk no longer than any others.
TEST(CountFile, ShuffledSiblingsWalkTheTableBriefly) {
    TempDir dir;
    std::mt19937 rng(4);
    std::vector<uint32_t> values = {0};
    // Values (i << 18) + 1 give words i << 18, which all share their 18 low bits; the shuffle
    // leaves the 4096 siblings in no order.
    for (uint32_t i = 1; i <= 4096; ++i) values.push_back((i << 18) + 1);
    std::shuffle(values.begin() + 1, values.end(), rng);
    std::string structure = "0";
    // Each sibling is a leaf, opened and closed at once between the root's own marks.
    for (size_t i = 1; i < values.size(); ++i) structure += "01";
    structure += "1";
    const zv_hash_walk_t before = zv_hash_walk_total();
    CountPtr back;
    // A width of 31 is needed for the largest value, (4096 << 18) + 1 = 2^30 + 1.
    ASSERT_EQ(load(dir.write("c.bin", count_file(static_cast<int32_t>(values.size()), 31, {}, structure, values)), &back),
              ZV_STATUS_SUCCESS);
    ASSERT_EQ(back->root->num_children, 4096);
    // The loader returns the children sorted, whatever order the file gave them in.
    for (int32_t i = 0; i < 4096; ++i) ASSERT_EQ(back->root->children[i]->word, (i + 1) << 18);
    const zv_hash_walk_t after = zv_hash_walk_total();
    const uint64_t lookups = after.lookups - before.lookups;
    EXPECT_GE(lookups, 4000u);
    // On average the slots probed stay within three per lookup.
    EXPECT_LE(after.slots - before.slots, 3 * lookups);
}

namespace {

// Shape words fall below a random bound between 1 and words, which favours small ids. Counted
// sequences use any id below words and run from 0 to max_length + 1 words, so some leave the tree
// early and some run past its leaves.
CountPtr random_count(std::mt19937 &rng, zv_lexicon_t *lexicon, int32_t words, int shapes, int max_length) {
    Sequences shape;
    for (int i = 0; i < shapes; ++i) {
        std::vector<int32_t> s(1 + rng() % max_length);
        for (int32_t &w : s) w = static_cast<int32_t>(rng() % (1 + rng() % words));
        shape.push_back(s);
    }
    GramPtr gram = make_gram(max_length, lexicon, shape);
    Sequences counted = shape;
    for (int i = 0; i < shapes; ++i) {
        std::vector<int32_t> s(rng() % (max_length + 2));
        for (int32_t &w : s) w = static_cast<int32_t>(rng() % words);
        counted.push_back(s);
    }
    CountPtr count = make_count(gram.get(), counted);
    count->order = count->depth;  // a saved set comes back with its depth as order
    return count;
}

}  // namespace

TEST(CountFile, RandomRoundTrips) {
    TempDir dir;
    std::mt19937 rng(17);
    LexiconPtr lexicon = lexicon_of_size(1);  // only its pointer is kept
    for (int32_t words : {1, 2, 3, 5, 9, 100, 5000}) {
        for (int trial = 0; trial < 4; ++trial) {
            // Each trial uses up to 150 shapes of length up to trial + 1. Every save must load
            // back equal and valid.
            CountPtr count = random_count(rng, lexicon.get(), words, 1 + rng() % 150, 1 + trial);
            const std::string path = dir.path("c.bin");
            ASSERT_EQ(zv_count_save(count.get(), path.c_str()), ZV_STATUS_SUCCESS);
            CountPtr back;
            ASSERT_EQ(load(path, &back), ZV_STATUS_SUCCESS);
            EXPECT_TRUE(zv_count_is_equal(back.get(), count.get()));
            EXPECT_TRUE(zv_count_is_valid(back.get()));
        }
    }
}

// Under the address sanitizer: no truncation or damage reads outside the
// file or leaks; whatever loads can be walked, merged and saved.
TEST(CountFile, TruncatedAndDamagedFiles) {
    TempDir dir;
    std::mt19937 rng(8);
    LexiconPtr lexicon = lexicon_of_size(1);
    CountPtr count = random_count(rng, lexicon.get(), 20, 25, 3);
    ASSERT_EQ(zv_count_save(count.get(), dir.path("c.bin").c_str()), ZV_STATUS_SUCCESS);
    const std::vector<uint8_t> file = file_bytes(dir.path("c.bin"));
    // The callback receives cut and altered copies of the file and returns the load status; at
    // least one copy must have loaded.
    const int accepted = zv_test::load_damaged_files(dir, file, rng, [&](const std::string &path) {
        CountPtr back;
        const zv_status_t status = load(path, &back);
        if (status == ZV_STATUS_SUCCESS) {
            // Merging in both directions pairs trees of different shapes, which tests the
            // positional merge at its bounds.
            zv_count_merge(back.get(), count.get());
            zv_count_merge(count.get(), back.get());
            zv_count_is_valid(back.get());
            const zv_status_t saved = zv_count_save(back.get(), dir.path("again.bin").c_str());
            // Save may refuse a damaged tree with INVALID_ARGUMENT; any other result fails the
            // test.
            EXPECT_TRUE(saved == ZV_STATUS_SUCCESS || saved == ZV_STATUS_INVALID_ARGUMENT);
        }
        return status;
    });
    EXPECT_GT(accepted, 0);
}

// Every walk is iterative: a chain a million words deep on the normal stack.
TEST(CountTree, MillionDeepChain) {
    // The chain is deep enough that recursing over its nodes would risk exhausting the normal
    // stack, so build, save, load, compare, validate and merge are all run at this depth.
    constexpr int32_t kDepth = 1000000;
    TempDir dir;
    LexiconPtr lexicon = lexicon_of_size(5);
    const std::vector<int32_t> chain = zv_test::chain_of(kDepth, 5);
    GramPtr gram = make_gram(2, lexicon.get(), {chain});  // deeper than its order
    CountPtr count = make_count(gram.get(), {chain, chain, {0, 1, 2}});
    EXPECT_TRUE(zv_count_is_valid(count.get()));
    // Order is raised to the depth so that the reloaded tree, whose order comes from its depth,
    // compares equal.
    count->order = kDepth;
    const std::string path = dir.path("chain.bin");
    ASSERT_EQ(zv_count_save(count.get(), path.c_str()), ZV_STATUS_SUCCESS);
    CountPtr back;
    ASSERT_EQ(load(path, &back), ZV_STATUS_SUCCESS);
    EXPECT_EQ(back->order, kDepth);
    EXPECT_TRUE(zv_count_is_equal(back.get(), count.get()));
    // Merging with an equal tree doubles every count, the root's 3 becoming 6, so equality fails
    // while validity still holds.
    zv_count_merge(back.get(), count.get());
    EXPECT_FALSE(zv_count_is_equal(back.get(), count.get()));
    EXPECT_TRUE(zv_count_is_valid(back.get()));
    const std::vector<int64_t> counts = counts_of(back.get());
    EXPECT_EQ(counts.front(), 6);
    EXPECT_EQ(counts[3], 6);
    EXPECT_EQ(counts.back(), 4);
}
