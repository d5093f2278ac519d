/*
 * Exercises the pronunciation dictionary through its public calls: reading the phone-set and
 * pronunciation texts, looking up and printing pronunciations, comparing and merging dictionaries,
 * and writing and reading the packed blob. Dictionaries come from text files written to a
 * temporary directory (from_text), from the make_dict fixture, or from blobs read by deserialize,
 * which also reports how many bytes the reader took. HandBlob packs a blob field by field, so
 * tests can compare the library's writer against it and can break one field at a time to check
 * refusals. contents turns any dictionary back into per-word lists, so dictionaries built by
 * different routes compare directly.
 */
#include "pronunciation/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/hash.h"
#include "foundation/log.h"
#include "support/byte_writer.h"
#include "support/child_process.h"
#include "support/dict_shapes.h"
#include "support/model_writer.h"
#include "support/pronunciation_fixtures.h"
#include "support/temp_dir.h"

namespace {

using zv_test::ByteWriter;
using zv_test::DictPtr;
using zv_test::LexiconPtr;
using zv_test::make_dict;
using zv_test::make_lexicon;
using zv_test::Pronunciations;
using zv_test::TempDir;

// Every pronunciation of every word, as the accessors give them.
Pronunciations contents(const zv_dict_t *dict, int32_t words) {
    // One list per word id, left empty for a word without pronunciations, so lists compare by
    // position across dictionaries.
    Pronunciations all(words);
    for (int32_t w = 0; w < words; ++w) {
        for (int32_t k = 0; k < zv_dict_num_pronunciations(dict, w); ++k) {
            int32_t length = -1;
            const int32_t *ids = nullptr;
            zv_dict_pronunciation(dict, w, k, &length, &ids);
            all[w].emplace_back(ids, ids + length);
        }
    }
    return all;
}

// The two inputs of zv_dict_init: the phone set, one name per line whose line number counted from
// 1 is its id, and the pronunciation lines.
struct TextCase {
    std::string phones;
    std::string prons;
};

// Writes both texts into a fresh temporary directory and reads them with zv_dict_init; the status
// is returned, and out takes the dictionary only on success.
zv_status_t from_text(const zv_lexicon_t *lexicon, const TextCase &c, DictPtr *out) {
    TempDir dir;
    // A non-null sentinel: if init fails without clearing its out pointer, the check below sees 1
    // instead of null.
    zv_dict_t *dict = reinterpret_cast<zv_dict_t *>(1);
    const zv_status_t status = zv_dict_init(dir.write("phones.txt", c.phones).c_str(),
                                            dir.write("prons.txt", c.prons).c_str(), lexicon, &dict);
    if (status != ZV_STATUS_SUCCESS) {
        EXPECT_EQ(dict, nullptr);
    }
    // On failure the sentinel must not reach the DictPtr, whose deleter would otherwise be handed
    // it.
    out->reset(status == ZV_STATUS_SUCCESS ? dict : nullptr);
    return status;
}

zv_status_t deserialize(const zv_lexicon_t *lexicon, const std::vector<uint8_t> &bytes, DictPtr *out,
                        uint64_t *consumed) {
    zv_dict_t *dict = nullptr;
    // The helper hands the reader a cursor and the byte count and reports through consumed how far
    // the cursor moved; given the size, the reader can refuse blobs whose total or arrays reach
    // past it, as the malformed cases expect.
    const zv_status_t status = zv_test::decode_exact_copy(bytes, consumed, [&](const void **cursor, uint64_t size) {
        return zv_dict_deserialize_bounded(lexicon, cursor, size, &dict);
    });
    if (status != ZV_STATUS_SUCCESS) {
        EXPECT_EQ(dict, nullptr);
    }
    // dict is null after a failure (checked above), so out ends up empty then.
    out->reset(dict);
    return status;
}

// A dictionary blob assembled by hand: fields packed here, apart from the
// library's own bit-field writer.
struct HandBlob {
    // Sentinel for total, d and n: at INT32_MIN, bytes() writes the value derived from the arrays;
    // any other value is written as given, which is how the malformed cases break a single field.
    static constexpr int32_t kDerived = INT32_MIN;
    int32_t total = kDerived;  // the exact size
    int32_t p = 3;
    int32_t d = kDerived;      // labels.size()
    // Used by bytes() as the bit width of each packed label.
    int32_t e = 2;
    int32_t n = kDerived;      // words.size()
    // Bit width of each packed entry of words; at 0 the words array packs into no words at all.
    int32_t word_bits = 1;
    std::vector<uint32_t> labels;
    std::vector<uint32_t> words;
    std::string bits;  // structure, bit 0 first

    // Packs the low width bits of each value, least significant first, into 32-bit words, and a
    // value may straddle two words. Example: labels {0, 1, 2, 0, 3, 0} at width 2 set bit 2 (for
    // 1), bit 5 (for 2) and bits 8 and 9 (for 3), giving 0x324. Bits above width are dropped.
    static void pack(std::vector<uint32_t> *out, const std::vector<uint32_t> &values, int32_t width) {
        const size_t total_bits = values.size() * width;
        // Rounds up to whole words: 12 structure bits take one word, 33 would take two.
        out->assign((total_bits + 31) / 32, 0);
        for (size_t i = 0; i < values.size(); ++i)
            for (int32_t b = 0; b < width; ++b)
                if ((values[i] >> b) & 1) (*out)[(i * width + b) / 32] |= 1u << ((i * width + b) % 32);
    }
    // Lays out five 32-bit header fields in the order total, p, d, e, n, then the label, word and
    // structure arrays, each padded to whole words.
    std::vector<uint8_t> bytes() const {
        std::vector<uint32_t> l, w, s;
        pack(&l, labels, e);
        pack(&w, words, word_bits);
        std::vector<uint32_t> bit_values;
        // Each character of bits becomes one bit, the string's first character being bit 0; '1'
        // sets it and any other character clears it.
        for (char c : bits) bit_values.push_back(c == '1');
        pack(&s, bit_values, 1);
        // 20 header bytes plus 4 per packed word: ant_bee's three arrays take one word each, 32
        // bytes in all.
        const int32_t size = static_cast<int32_t>(20 + 4 * (l.size() + w.size() + s.size()));
        ByteWriter out;
        out.i32(total == kDerived ? size : total).i32(p);
        out.i32(d == kDerived ? static_cast<int32_t>(labels.size()) : d).i32(e);
        out.i32(n == kDerived ? static_cast<int32_t>(words.size()) : n);
        for (const std::vector<uint32_t> *a : {&l, &w, &s})
            for (uint32_t v : *a) out.u32(v);
        return out.take();
    }
};

// ANT 1 2, BEE 1 3 with P = 3: the blob the writer must give.
HandBlob ant_bee() {
    // words {0, 1} at 2 bits pack to 0x4, and bits "000011001111" set bits 4, 5 and 8 to 11,
    // giving 0xF30; the labels give 0x324 as traced in pack.
    HandBlob h;
    h.labels = {0, 1, 2, 0, 3, 0};
    h.words = {0, 1};
    h.bits = "000011001111";
    h.word_bits = 2;
    return h;
}

}  // namespace

// Ids are phone-set line numbers counted from 1, so with the phones AA, B, CH the line "ANT<tab>AA
// B" gives {1, 2}.
TEST(DictText, ReadsGroupsAndTokens) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE"});
    struct Case {
        TextCase text;
        Pronunciations want;
    };
    // The second case ends the phone set with a NUL after its last newline and gives the
    // pronunciations no final newline, and both are accepted. The third skips tabs and runs of
    // spaces around the word and the names. A word line with no names, with or without its tab,
    // gives one empty pronunciation.
    const Case cases[] = {
        {{"AA\nB\nCH\n", "ANT\tAA B\nANT\tCH\nBEE\tB B\n"}, {{{1, 2}, {3}}, {{2, 2}}}},
        {{std::string("AA\nB\nCH\n\0", 9), "ANT\tAA B\nANT\tCH\nBEE\tB B"}, {{{1, 2}, {3}}, {{2, 2}}}},
        {{"AA\nB\nCH\n", "\t\tANT\t  AA  B \nBEE\n"}, {{{1, 2}}, {{}}}},
        {{"AA\nB\nCH\n", "ANT\t\nBEE\tCH\n"}, {{{}}, {{3}}}},
        {{"AA\n", "ANT\nBEE\n"}, {{{}}, {{}}}},  // no ids at all
        // A repeated phone name always takes its first id.
        {{"AA\nAA\n", "ANT\tAA\nBEE\tAA AA\n"}, {{{1}}, {{1, 1}}}},
        // A name is any bytes but the space: tabs, CR and high bytes included.
        {{"A\tB\nC\r\n\xC3\xA9\n", "ANT\tA\tB \xC3\xA9\nBEE\tC\r\n"}, {{{1, 3}}, {{2}}}},
    };
    for (const Case &c : cases) {
        DictPtr dict;
        ASSERT_EQ(from_text(lexicon.get(), c.text, &dict), ZV_STATUS_SUCCESS) << c.text.prons;
        EXPECT_EQ(contents(dict.get(), 2), c.want) << c.text.prons;
    }
    DictPtr dict;
    // AA twice plus B gives a phone set of size 3: the repeated line still counts, though its name
    // keeps the first id.
    ASSERT_EQ(from_text(lexicon.get(), {"AA\nAA\nB\n", "ANT\tB\nBEE\tB\n"}, &dict), ZV_STATUS_SUCCESS);
    EXPECT_EQ(zv_dict_phoneme_set_size(dict.get()), 3);
}

TEST(DictText, EveryNameTakesTheIdOfItsFirstLine) {
    // Random phone sets of short names over a few bytes (prefixes of one
    // another, repeats, high bytes), and a pronunciation of every line's
    // name: each id must be that of the first line holding the name.
    std::mt19937 rng(5);
    const char alphabet[] = {'A', 'B', '\xC3', '\r'};
    LexiconPtr lexicon = make_lexicon({"W"});
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::string> names(1 + rng() % 300);
        for (std::string &name : names) {
            name.assign(1 + rng() % 3, 'A');
            for (char &c : name) c = alphabet[rng() % 4];
        }
        std::string phones, prons = "W\t";
        std::vector<int32_t> want;
        for (const std::string &name : names) phones += name + "\n";
        // Picks as many names as there are lines, at random with repeats. The expected id is the
        // first line holding that name plus 1, so names {B, A, B} map B to 1 and A to 2.
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string &name = names[rng() % names.size()];
            prons += name + " ";
            int32_t first = 0;
            while (names[first] != name) ++first;
            want.push_back(first + 1);
        }
        DictPtr dict;
        // Each name is followed by a space, so the line ends in a space before its newline, which
        // the reader accepts.
        ASSERT_EQ(from_text(lexicon.get(), {phones, prons + "\n"}, &dict), ZV_STATUS_SUCCESS);
        EXPECT_EQ(contents(dict.get(), 1), Pronunciations{{want}});
    }
}

// Each text differs from the good one by a single defect. Only the good text and the lines that
// fit the buffer succeed, and over-long lines give RUNTIME_ERROR rather than INVALID_ARGUMENT.
TEST(DictText, MalformedTextsAreRefused) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE", "CAT"});
    const std::string phones = "AA\nB\nCH\n";
    const std::string good = "ANT\tAA\nBEE\tB\nCAT\tCH\n";
    // "tab inside the names" is refused because AA<tab>B is then one name, which this phone set
    // lacks; ReadsGroupsAndTokens accepts the same form where A<tab>B is a phone.
    struct Case {
        const char *what;
        TextCase text;
        zv_status_t status;
    };
    // A line of 1022 bytes takes 1023 with its newline and passes, while 1023 bytes take 1024 and
    // fail. A last line without a newline passes at 1023 and fails at 1024, so the bound is 1023
    // stored bytes either way.
    const Case cases[] = {
        {"good", {phones, good}, ZV_STATUS_SUCCESS},
        {"empty phone set", {"", good}, ZV_STATUS_INVALID_ARGUMENT},
        {"phone set of one NUL", {std::string("\0", 1), good}, ZV_STATUS_INVALID_ARGUMENT},
        {"phone set without final newline", {"AA\nB\nCH", good}, ZV_STATUS_INVALID_ARGUMENT},
        {"empty phone line", {"AA\n\nB\nCH\n", good}, ZV_STATUS_INVALID_ARGUMENT},
        {"NUL inside the phone set", {std::string("AA\nB\0X\nCH\n", 10), good}, ZV_STATUS_INVALID_ARGUMENT},
        {"word missing", {phones, "ANT\tAA\nCAT\tCH\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"last word missing", {phones, "ANT\tAA\nBEE\tB\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"words out of order", {phones, "BEE\tB\nANT\tAA\nCAT\tCH\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"a word split in two runs", {phones, "ANT\tAA\nBEE\tB\nANT\tB\nCAT\tCH\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"one word too many", {phones, good + "CAT\tB\nANT\tB\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"word outside the lexicon", {phones, "ANT\tAA\nBEE\tB\nCOW\tCH\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"unknown phone", {phones, "ANT\tAA\nBEE\tZ\nCAT\tCH\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"tab inside the names", {phones, "ANT\tAA\tB\nBEE\tB\nCAT\tCH\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"empty line", {phones, "ANT\tAA\n\nBEE\tB\nCAT\tCH\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"empty last line", {phones, good + "\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"line of tabs", {phones, good + "\t\t\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"CR before newline", {phones, "ANT\tAA\r\nBEE\tB\r\nCAT\tCH\r\n"}, ZV_STATUS_INVALID_ARGUMENT},
        {"NUL inside a line", {phones, std::string("ANT\tAA\nBEE\tB\0 B\nCAT\tCH\n", 22)}, ZV_STATUS_INVALID_ARGUMENT},
        {"line of 1022 bytes", {phones, "ANT\tAA" + std::string(1016, ' ') + "\nBEE\tB\nCAT\tCH\n"}, ZV_STATUS_SUCCESS},
        {"line of 1023 bytes", {phones, "ANT\tAA" + std::string(1017, ' ') + "\nBEE\tB\nCAT\tCH\n"},
         ZV_STATUS_RUNTIME_ERROR},
        // Without a newline to hold, a last line fills the whole buffer.
        {"last line of 1023 bytes", {phones, "ANT\tAA\nBEE\tB\nCAT\tCH" + std::string(1017, ' ')},
         ZV_STATUS_SUCCESS},
        {"last line of 1024 bytes", {phones, "ANT\tAA\nBEE\tB\nCAT\tCH" + std::string(1018, ' ')},
         ZV_STATUS_RUNTIME_ERROR},
        {"line of 5000 bytes", {phones, "ANT\t" + std::string(5000, ' ') + "AA\nBEE\tB\nCAT\tCH\n"},
         ZV_STATUS_RUNTIME_ERROR},
    };
    for (const Case &c : cases) {
        DictPtr dict;
        EXPECT_EQ(from_text(lexicon.get(), c.text, &dict), c.status) << c.what;
    }
}

// The two files are written once and reused; only one path is changed at a time to make a read
// fail.
TEST(DictText, FilesThatCantBeReadAndEmptyLexicon) {
    TempDir dir;
    const std::string phones = dir.write("phones.txt", std::string("AA\n"));
    const std::string prons = dir.write("prons.txt", std::string(""));
    // Over a lexicon without words, an empty pronunciation text is a
    // dictionary without words, not a failed allocation.
    zv_lexicon_t *empty = nullptr;
    // A lexicon without words, built by the library's own reader from a hand-made root.
    const std::vector<uint8_t> root = ByteWriter().u32(16).u32(1).u32(2).u32(0).take();
    const void *cursor = root.data();
    ASSERT_EQ(zv_lexicon_deserialize(&cursor, &empty), ZV_STATUS_SUCCESS);
    LexiconPtr lexicon(empty);
    zv_dict_t *dict = nullptr;
    ASSERT_EQ(zv_dict_init(phones.c_str(), prons.c_str(), empty, &dict), ZV_STATUS_SUCCESS);
    // Word 0 lies outside an empty lexicon, so the count is 0 rather than a read past the word
    // table.
    EXPECT_EQ(zv_dict_num_pronunciations(dict, 0), 0);
    zv_dict_delete(dict);

    // A read error is not the end of the text: a directory opens but can't be read.
    dict = reinterpret_cast<zv_dict_t *>(1);
    EXPECT_EQ(zv_dict_init(phones.c_str(), dir.root().c_str(), empty, &dict), ZV_STATUS_IO_ERROR);
    EXPECT_EQ(dict, nullptr);
    // With either path missing, init gives IO_ERROR.
    EXPECT_EQ(zv_dict_init(phones.c_str(), dir.path("missing").c_str(), empty, &dict), ZV_STATUS_IO_ERROR);
    EXPECT_EQ(zv_dict_init(dir.path("missing").c_str(), prons.c_str(), empty, &dict), ZV_STATUS_IO_ERROR);
    // Deleting null must return without harm.
    zv_dict_delete(nullptr);
}

TEST(DictLookup, PointersAndWordsWithoutPronunciations) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE"});
    DictPtr dict = make_dict(lexicon.get(), 3, {{{1, 2}, {3}}, {{2, 2}}});
    int32_t length1, length2;
    const int32_t *ids1, *ids2;
    zv_dict_pronunciation(dict.get(), 1, 0, &length1, &ids1);
    // A second lookup of the same pronunciation returns the same pointer: ids point into the
    // dictionary's storage, not into a fresh copy.
    zv_dict_pronunciation(dict.get(), 1, 0, &length2, &ids2);
    EXPECT_EQ(ids1, ids2);
    ASSERT_EQ(length1, 2);
    EXPECT_EQ(ids1[0], 2);
    EXPECT_EQ(ids1[1], 2);

    // Out of range: no pronunciation, and nothing read past the arrays.
    for (auto [word, k] : {std::pair{1, 1}, {0, 2}, {0, -1}, {2, 0}, {-1, 0}}) {
        int32_t length = -1;
        // ids starts non-null, so a call that returns without touching it fails the null check.
        // The pairs are k one past BEE's single pronunciation, k one past ANT's two, a negative k,
        // word 2 beyond the two-word lexicon, and word -1.
        const int32_t *ids = ids1;
        zv_dict_pronunciation(dict.get(), word, k, &length, &ids);
        EXPECT_EQ(length, 0) << word << " " << k;
        EXPECT_EQ(ids, nullptr) << word << " " << k;
    }
    EXPECT_EQ(zv_dict_num_pronunciations(dict.get(), 2), 0);
    EXPECT_EQ(zv_dict_num_pronunciations(dict.get(), -1), 0);

    // A word merged in with no pronunciation at all.
    const char *added[] = {"CAT"};
    // CAT is given zero pronunciations, so the lengths and pronunciation arrays may be null.
    const int32_t none[] = {0};
    LexiconPtr merged = make_lexicon({"ANT", "BEE", "CAT"});
    ASSERT_EQ(zv_dict_add(dict.get(), merged.get(), 1, added, none, nullptr, nullptr), ZV_STATUS_SUCCESS);
    // The merged word exists in the new lexicon but has no pronunciation, so lookups at index 0
    // report none, as for an out-of-range word.
    EXPECT_EQ(zv_dict_num_pronunciations(dict.get(), 2), 0);
    int32_t length = -1;
    const int32_t *ids = ids1;
    zv_dict_pronunciation(dict.get(), 2, 0, &length, &ids);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(ids, nullptr);
}

TEST(DictLookup, PrintsThroughTheLogInGreen) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE"});
    DictPtr dict = make_dict(lexicon.get(), 3, {{{1, 2}, {3}}, {{2, 2}}});
    // Each token, separators and newline included, is wrapped in its own green and reset codes, so
    // the expected text is rebuilt token by token.
    const std::string out = zv_test::capture_stdout([&] { zv_dict_print(dict.get()); });
    auto g = [](const std::string &t) { return std::string(ZV_LOG_GREEN) + t + ZV_LOG_RESET; };
    EXPECT_EQ(out, g("ANT >>> ") + g("[ ") + g("1 ") + g("2 ") + g("] ") + g("[ ") + g("3 ") + g("] ") + g("\n") +
                       g("BEE >>> ") + g("[ ") + g("2 ") + g("2 ") + g("] ") + g("\n"));
    // With logging disabled nothing is printed; enabling it again restores output for later tests.
    zv_log_disable();
    EXPECT_EQ(zv_test::capture_stdout([&] { zv_dict_print(dict.get()); }), "");
    zv_log_enable();
}

TEST(DictLookup, Equality) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE"});
    // ANT's pronunciations in a and in b; BEE is 2 2 in both.
    struct Case {
        const char *what;
        std::vector<std::vector<int32_t>> a, b;
        bool equal;
    };
    const Case cases[] = {
        {"the same", {{1, 2}, {3}}, {{1, 2}, {3}}, true},
        {"another order", {{1, 2}, {3}, {4, 1}}, {{4, 1}, {1, 2}, {3}}, true},
        {"a count that differs", {{1, 2}, {3}}, {{1, 2}}, false},
        {"a pronunciation that differs", {{1, 2}, {3}}, {{1, 2}, {4}}, false},
        // Every one of b's must be among a's, with as many in each: one-sided
        // when a pronunciation repeats.
        {"repeated in b", {{1, 2}, {3}}, {{1, 2}, {1, 2}}, true},
        {"repeated in a", {{1, 2}, {1, 2}}, {{1, 2}, {3}}, false},
        {"repeated in both, differently", {{1, 2}, {1, 2}, {3}}, {{1, 2}, {3}, {3}}, true},
        {"empty ones, in another order", {{}, {1}}, {{1}, {}}, true},
        {"empty against not", {{}}, {{1}}, false},
        {"not against empty", {{1}}, {{}}, false},
        {"a longer one with the same start", {{1, 2}}, {{1, 2, 3}}, false},
        {"a shorter one with the same start", {{1, 2, 3}}, {{1, 2}}, false},
    };
    for (const Case &c : cases) {
        // Every dictionary has a phoneme set size of 4 and BEE as 2 2, so only ANT's lists differ
        // between a and b.
        DictPtr a = make_dict(lexicon.get(), 4, {c.a, {{2, 2}}});
        DictPtr b = make_dict(lexicon.get(), 4, {c.b, {{2, 2}}});
        EXPECT_EQ(zv_dict_is_equal(a.get(), b.get()), c.equal ? 1 : 0) << c.what;
        // Each case also checks that a equals itself, repeats included.
        EXPECT_EQ(zv_dict_is_equal(a.get(), a.get()), 1) << c.what;
    }
    // Lexicons that differ: never equal, whatever the pronunciations.
    LexiconPtr bees = make_lexicon({"ANT", "BEES"});
    DictPtr a = make_dict(lexicon.get(), 4, {{{1}}, {{2}}});
    DictPtr b = make_dict(bees.get(), 4, {{{1}}, {{2}}});
    EXPECT_EQ(zv_dict_is_equal(a.get(), b.get()), 0);
}

// One word with n pronunciations: the comparison sorts both lists and merges
// them, near n log n pronunciation comparisons, where matching every one of
// b's against every one of a's took n^2 / 2.
TEST(DictLookup, EqualityOfManyPronunciationsSortsInsteadOfMatchingPairs) {
    constexpr int32_t kCount = 4096;  // log2 = 12
    const zv_test::PronunciationList prons = zv_test::distinct_pronunciations(kCount, 39);
    zv_test::PronunciationList shuffled = prons;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    zv_test::PronunciationList changed = shuffled;
    changed[kCount / 2] = {1, 1, 1, 1, 1, 1, 1, 1, 1};  // longer than any of prons
    LexiconPtr lexicon = make_lexicon({"W"});
    // The three dictionaries hold the 4096 pronunciations in their original order, shuffled, and
    // shuffled with one replaced; only b matches a.
    DictPtr a = make_dict(lexicon.get(), 39, {prons});
    DictPtr b = make_dict(lexicon.get(), 39, {shuffled});
    DictPtr c = make_dict(lexicon.get(), 39, {changed});
    for (const auto &[other, equal] : {std::pair{b.get(), 1}, std::pair{c.get(), 0}}) {
        // The counter is read before and after, so the difference counts this call's comparisons.
        const uint64_t before = zv_dict_is_equal_comparisons();
        EXPECT_EQ(zv_dict_is_equal(a.get(), other), equal);
        const uint64_t made = zv_dict_is_equal_comparisons() - before;
        EXPECT_GT(made, 0u);
        // The bound is 4 * 4096 * 12 = 196608 comparisons, a small factor over n log2 n; matching
        // every pair would take about 8.4 million.
        EXPECT_LE(made, 4u * kCount * 12) << "equal " << equal;
    }
}

TEST(DictMerge, NewWordsTakeTheirPronunciations) {
    LexiconPtr lexicon = make_lexicon({"ANT", "CAT"});
    DictPtr dict = make_dict(lexicon.get(), 5, {{{1}}, {{2, 3}}});
    const char *words[] = {"BEE", "CAT", "DOG"};
    // CAT is already in the dictionary, so its count of 5 goes unused and it takes nothing from
    // lengths or prons. Those arrays are read only for the new words: BEE takes lengths[0], DOG
    // takes lengths[1] and lengths[2], and CAT keeps {2, 3}.
    const int32_t num_prons[] = {1, 5, 2};
    const int32_t lengths[] = {1, 1, 2};
    const int32_t bee[] = {4}, dog1[] = {5}, dog2[] = {1, 5};
    const int32_t *prons[] = {bee, dog1, dog2};
    LexiconPtr merged = make_lexicon({"ANT", "BEE", "CAT", "DOG"});
    ASSERT_EQ(zv_dict_add(dict.get(), merged.get(), 3, words, num_prons, lengths, prons), ZV_STATUS_SUCCESS);
    EXPECT_EQ(contents(dict.get(), 4), (Pronunciations{{{1}}, {{4}}, {{2, 3}}, {{5}, {1, 5}}}));
    // The phoneme set size stays at the 5 given to make_dict.
    EXPECT_EQ(zv_dict_phoneme_set_size(dict.get()), 5);
    // Nothing to merge: the same contents.
    ASSERT_EQ(zv_dict_add(dict.get(), merged.get(), 0, nullptr, nullptr, nullptr, nullptr), ZV_STATUS_SUCCESS);
    EXPECT_EQ(contents(dict.get(), 4), (Pronunciations{{{1}}, {{4}}, {{2, 3}}, {{5}, {1, 5}}}));
}

TEST(DictBlob, WriterGivesTheExactBytes) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE"});
    DictPtr dict = make_dict(lexicon.get(), 3, {{{1, 2}}, {{1, 3}}});
    // Header fields total 32, p 3, d 6, e 2 and n 2, then one word each of labels, word indices
    // and structure bits; the hand-packed ant_bee blob must match these bytes exactly.
    const std::vector<uint8_t> want = ByteWriter()
                                          .u32(32).u32(3).u32(6).u32(2).u32(2)
                                          .u32(0x324).u32(0x4).u32(0xF30)
                                          .take();
    const std::vector<uint8_t> blob = zv_test::dict_blob(dict.get());
    EXPECT_EQ(blob, want);
    EXPECT_EQ(ant_bee().bytes(), want);
    DictPtr back;
    uint64_t consumed = 0;
    ASSERT_EQ(deserialize(lexicon.get(), blob, &back, &consumed), ZV_STATUS_SUCCESS);
    // consumed equals the total field, 32, so the reader moves the cursor by the declared total.
    EXPECT_EQ(consumed, 32u);
    EXPECT_EQ(zv_dict_phoneme_set_size(back.get()), 3);
    EXPECT_TRUE(zv_dict_is_equal(dict.get(), back.get()));
}

// Two-phoneme pronunciations whose (parent, phoneme) pairs all have their
// home in the first eighth of the trie's table under the fixed hash it once
// used: every lookup then walked one long run. Keyed per trie, a lookup
// looks at a slot or two, and the blob doesn't depend on the key.
TEST(DictBlob, WriterTrieLookupsStayShortForPairsChosenToCollide) {
    constexpr int32_t kCount = 4096;
    const zv_test::PronunciationList prons = zv_test::pair_pronunciations(kCount, true);
    ASSERT_EQ(prons.size(), static_cast<size_t>(kCount));
    LexiconPtr lexicon = make_lexicon({"W"});
    DictPtr dict = make_dict(lexicon.get(), zv_test::kPairPhonemes, {prons});
    // The hash-walk totals are sampled just around the write, so only the writer's lookups and
    // slots are counted.
    const zv_hash_walk_t before = zv_hash_walk_total();
    const std::vector<uint8_t> blob = zv_test::dict_blob(dict.get());
    const zv_hash_walk_t after = zv_hash_walk_total();
    const uint64_t lookups = after.lookups - before.lookups;
    const uint64_t slots = after.slots - before.slots;
    EXPECT_EQ(lookups, 3u * kCount);  // the two phonemes and the end node of each
    // On average, fewer than three slots are looked at per lookup, over 3 * 4096 = 12288 lookups.
    EXPECT_LE(slots, 3 * lookups);
    EXPECT_EQ(zv_test::dict_blob(dict.get()), blob);
}

TEST(DictBlob, RoundTripsKeepTrieOrder) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE"});
    struct Case {
        const char *what;
        int32_t p;
        Pronunciations prons;
        Pronunciations back;
        int32_t nodes;
    };
    // The node counts trace as follows: "shared pronunciation" gives 5, namely the root, phonemes
    // 1 and 2, and one end node per word; "empty pronunciation" gives 4, namely the root, ANT's
    // end, phoneme 2 and BEE's end.
    const Case cases[] = {
        // Node 1, made for ANT, precedes node 3 under the root.
        {"first insertion order", 4, {{{1, 2}}, {{3}, {1, 4}}}, {{{1, 2}}, {{1, 4}, {3}}}, 8},
        {"shared pronunciation", 4, {{{1, 2}}, {{1, 2}}}, {{{1, 2}}, {{1, 2}}}, 5},
        {"empty pronunciation", 4, {{{}}, {{2}}}, {{{}}, {{2}}}, 4},
        // A repeated pronunciation is one end node, and N counts end nodes.
        {"repeated pronunciation", 4, {{{1, 2}, {3}, {1, 2}}, {{4}}}, {{{1, 2}, {3}}, {{4}}}, 8},
    };
    for (const Case &c : cases) {
        DictPtr dict = make_dict(lexicon.get(), c.p, c.prons);
        const std::vector<uint8_t> blob = zv_test::dict_blob(dict.get());
        ASSERT_GE(blob.size(), 20u);
        uint32_t nodes, n;
        // d sits at byte 8 and n at byte 16 of the five-field header.
        std::memcpy(&nodes, blob.data() + 8, 4);
        std::memcpy(&n, blob.data() + 16, 4);
        EXPECT_EQ(nodes, static_cast<uint32_t>(c.nodes)) << c.what;
        size_t ends = 0;
        for (const auto &word : c.back) ends += word.size();
        // n must equal the pronunciations read back, so ANT's repeated {1, 2} counts once: 3
        // rather than 4.
        EXPECT_EQ(n, ends) << c.what;
        DictPtr back;
        uint64_t consumed;
        ASSERT_EQ(deserialize(lexicon.get(), blob, &back, &consumed), ZV_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(contents(back.get(), 2), c.back) << c.what;
    }
}

TEST(DictBlob, EmptyLexiconAndSpareBytes) {
    const std::vector<uint8_t> root = ByteWriter().u32(16).u32(1).u32(2).u32(0).take();
    zv_lexicon_t *empty = nullptr;
    const void *cursor = root.data();
    ASSERT_EQ(zv_lexicon_deserialize(&cursor, &empty), ZV_STATUS_SUCCESS);
    LexiconPtr lexicon(empty);
    // A blob for the empty lexicon holds one label, two structure bits and no word indices. At
    // word_bits 0 the words array packs to nothing, so the blob is 20 + 4 + 4 = 28 bytes.
    HandBlob h;
    h.labels = {0};
    h.bits = "01";
    h.word_bits = 0;
    DictPtr back;
    uint64_t consumed;
    ASSERT_EQ(deserialize(empty, h.bytes(), &back, &consumed), ZV_STATUS_SUCCESS);
    EXPECT_EQ(consumed, 28u);
    // Writing the dictionary back gives the hand-made bytes again.
    EXPECT_EQ(zv_test::dict_blob(back.get()), h.bytes());

    // A total larger than the arrays need: the same dictionary, the cursor
    // moved by the total.
    LexiconPtr ant_bee_lexicon = make_lexicon({"ANT", "BEE"});
    HandBlob spare = ant_bee();
    spare.total = 40;
    // The declared total of 40 exceeds the 32 bytes the arrays need; the 8 spare bytes are filled
    // with 0xEE, yet the contents must come out as ant_bee's.
    std::vector<uint8_t> bytes = spare.bytes();
    bytes.resize(40, 0xEE);
    ASSERT_EQ(deserialize(ant_bee_lexicon.get(), bytes, &back, &consumed), ZV_STATUS_SUCCESS);
    EXPECT_EQ(consumed, 40u);
    EXPECT_EQ(contents(back.get(), 2), (Pronunciations{{{1, 2}}, {{1, 3}}}));

    // A word may own no pronunciation while another owns two (N >= L).
    HandBlob lopsided;
    lopsided.labels = {0, 1, 0, 2, 0};
    // Both word indices are 0, so both end nodes belong to ANT and BEE owns none.
    lopsided.words = {0, 0};
    lopsided.bits = "0001100111";
    lopsided.word_bits = 2;
    ASSERT_EQ(deserialize(ant_bee_lexicon.get(), lopsided.bytes(), &back, &consumed), ZV_STATUS_SUCCESS);
    EXPECT_EQ(contents(back.get(), 2), (Pronunciations{{{1}, {2}}, {}}));
    int32_t length = -1;
    // ids starts at a non-null address, so the lookup must clear it.
    const int32_t *ids = reinterpret_cast<const int32_t *>(&length);
    zv_dict_pronunciation(back.get(), 1, 0, &length, &ids);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(ids, nullptr);
}

TEST(DictBlob, MalformedBlobsAreRefused) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE"});
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Each case starts from the valid ant_bee blob and changes one field or array, so a refusal
    // comes from that change.
    auto with = [&](const char *what, auto change) {
        HandBlob h = ant_bee();
        change(h);
        cases.push_back({what, h.bytes()});
    };
    with("total 20", [](HandBlob &h) { h.total = 20; });
    // Only 32 bytes exist, so a total of 36 reaches past them.
    with("total beyond the bytes", [](HandBlob &h) { h.total = 36; });
    // 28 is 4 bytes short of the 32 that the header and three packed arrays take.
    with("total below the arrays", [](HandBlob &h) { h.total = 28; });
    with("no nodes", [](HandBlob &h) { h.d = 0; });
    with("negative nodes", [](HandBlob &h) { h.d = -1; });
    with("label width 0", [](HandBlob &h) { h.e = 0; });
    with("label width 32", [](HandBlob &h) { h.e = 32; });
    with("no phonemes", [](HandBlob &h) { h.p = 0; });
    with("negative phonemes", [](HandBlob &h) { h.p = -3; });
    // One pronunciation for a two-word lexicon leaves BEE with none.
    with("fewer pronunciations than words", [](HandBlob &h) { h.n = 1; h.words = {0}; });
    // 7 pronunciations against 6 nodes.
    with("more pronunciations than nodes", [](HandBlob &h) { h.n = 7; });
    with("node count far beyond the bytes", [](HandBlob &h) { h.d = 0x7FFFFFFF; });
    // P is 2 while the labels include 3.
    with("label above P", [](HandBlob &h) { h.p = 2; });
    // Index 2 in a lexicon whose words are 0 and 1.
    with("word index beyond the lexicon", [](HandBlob &h) { h.words = {0, 2}; h.word_bits = 2; });
    with("more end nodes than recorded", [](HandBlob &h) {
        h.labels = {0, 1, 0, 2, 0, 3, 0};
        h.words = {0, 1, 1};
        h.n = 2;
        h.bits = "00011001100111";
    });
    with("fewer end nodes than recorded", [](HandBlob &h) { h.n = 3; h.words = {0, 1, 0}; });
    with("end node with children", [](HandBlob &h) {
        h.labels = {0, 1, 0, 3, 0, 0};
        h.bits = "000001111011";
        h.words = {0, 1};
    });
    with("path without end", [](HandBlob &h) {
        h.labels = {0, 1, 2, 0, 3, 0};
        h.bits = "000011001111";
        h.labels[5] = 1;  // BEE's end node becomes a phoneme leaf
        h.words = {0};
        h.n = 2;
    });
    with("root closed early", [](HandBlob &h) { h.bits = "000011110000"; });
    with("more nodes than declared", [](HandBlob &h) { h.bits = "000011000111"; });
    // Four of the five header fields: 16 bytes.
    cases.push_back({"short header", ByteWriter().u32(32).u32(3).u32(6).u32(2).take()});
    for (const Case &c : cases) {
        DictPtr dict;
        // Preset to 99, so each refusal must report 0 consumed.
        uint64_t consumed = 99;
        EXPECT_EQ(deserialize(lexicon.get(), c.bytes, &dict, &consumed), ZV_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(consumed, 0u) << c.what;
    }
}

TEST(DictBlob, IdsMayBeAtMost64PerBlobByte) {
    // A chain of L levels spells L (L + 1) / 2 ids from about 20 + 7 L / 8
    // bytes: the bound falls between 130 and 140 levels.
    LexiconPtr lexicon = make_lexicon({"A"});
    for (int32_t levels : {1, 50, 130, 140, 3000}) {
        const std::vector<uint8_t> blob = zv_test::EncodeDict(1, 1, zv_test::chain_pronunciations(levels));
        // At 130 levels there are 8515 ids against about 134 bytes, within 64 * 134 = 8576. At 140
        // levels there are 9870 ids against about 143 bytes, past 64 * 143 = 9152.
        const uint64_t ids = static_cast<uint64_t>(levels) * (levels + 1) / 2;
        DictPtr dict;
        uint64_t consumed = 0;
        EXPECT_EQ(deserialize(lexicon.get(), blob, &dict, &consumed),
                  ids <= 64 * blob.size() ? ZV_STATUS_SUCCESS : ZV_STATUS_INVALID_ARGUMENT)
            << levels;
        // The status check uses the actual blob size, and this one ties acceptance to the
        // 130-level bound, so the two must agree.
        EXPECT_EQ(dict != nullptr, levels <= 130) << levels;
    }
}

TEST(DictBlob, WriterRefusesWhatItsReaderWould) {
    zv_status_t status = ZV_STATUS_SUCCESS;
    auto written = [&](const zv_dict_t *dict) {
        // size and blob start at non-zero sentinels, so a refusing writer must set them to 0 and
        // null; blob is passed to free in either case.
        uint64_t size = 1;
        void *blob = reinterpret_cast<void *>(1);
        status = zv_dict_serialize(dict, &size, &blob);
        const bool nothing = size == 0 && blob == nullptr;
        free(blob);
        return nothing;
    };
    // ANT's one pronunciation twice beside BEE without any: stored once, it
    // leaves fewer end nodes than words.
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE"});
    DictPtr repeated;
    uint64_t consumed = 0;
    HandBlob h = ant_bee();
    // Both word indices are 0, so ANT owns two end nodes and BEE none; the reader accepts this
    // blob, while the writer refuses to write it back.
    h.labels = {0, 1, 2, 0, 0};
    h.words = {0, 0};
    h.bits = "0000101111";
    ASSERT_EQ(deserialize(lexicon.get(), h.bytes(), &repeated, &consumed), ZV_STATUS_SUCCESS);
    EXPECT_TRUE(written(repeated.get()));
    EXPECT_EQ(status, ZV_STATUS_INVALID_ARGUMENT);

    // A word merged in with no pronunciation.
    LexiconPtr ant = make_lexicon({"ANT"});
    DictPtr merged = make_dict(ant.get(), 3, {{{1}}});
    const char *words[] = {"BEE"};
    const int32_t none[] = {0};
    ASSERT_EQ(zv_dict_add(merged.get(), lexicon.get(), 1, words, none, nullptr, nullptr), ZV_STATUS_SUCCESS);
    EXPECT_TRUE(written(merged.get()));
    EXPECT_EQ(status, ZV_STATUS_INVALID_ARGUMENT);

    // Beyond the reader's bound of ids per byte: many words sharing one long
    // pronunciation, each costing only its end node.
    std::vector<std::string> many;
    for (int i = 0; i < 64; ++i) many.push_back("W" + std::to_string(100 + i));
    LexiconPtr homophones = make_lexicon(many);
    // One 300-phoneme pronunciation shared by 64 words: a trie of about 365 nodes (the root, 300
    // phonemes and 64 end nodes) that spells 64 * 300 = 19200 ids.
    DictPtr dict = make_dict(homophones.get(), 1, Pronunciations(64, {std::vector<int32_t>(300, 1)}));
    EXPECT_TRUE(written(dict.get()));
    EXPECT_EQ(status, ZV_STATUS_INVALID_ARGUMENT);
}

TEST(DictBlob, PublicFormSaveAndLoad) {
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE", "CAT"});
    DictPtr dict = make_dict(lexicon.get(), 39, {{{1, 2}, {39}}, {{2, 2, 5}}, {{7}}});
    std::vector<uint8_t> two = zv_test::lexicon_blob(lexicon.get());
    const size_t lexicon_bytes = two.size();
    const std::vector<uint8_t> blob = zv_test::dict_blob(dict.get());
    two.insert(two.end(), blob.begin(), blob.end());
    // Three trailing bytes after the dictionary blob, which the cursor check below shows are left
    // unread.
    two.insert(two.end(), {9, 9, 9});
    const void *cursor = two.data();
    zv_lexicon_t *decoded_lexicon = nullptr;
    ASSERT_EQ(zv_lexicon_deserialize(&cursor, &decoded_lexicon), ZV_STATUS_SUCCESS);
    LexiconPtr owned(decoded_lexicon);
    zv_dict_t *decoded = nullptr;
    ASSERT_EQ(zv_dict_deserialize(decoded_lexicon, &cursor, &decoded), ZV_STATUS_SUCCESS);
    DictPtr owned_dict(decoded);
    // The cursor lands exactly at the end of the dictionary blob, so the lexicon and dictionary
    // readers chain over one buffer.
    EXPECT_EQ(cursor, two.data() + lexicon_bytes + blob.size());
    EXPECT_TRUE(zv_dict_is_equal(dict.get(), decoded));

    TempDir dir;
    ASSERT_EQ(zv_dict_save(dict.get(), dir.path("dict.bin").c_str()), ZV_STATUS_SUCCESS);
    zv_dict_t *loaded = nullptr;
    ASSERT_EQ(zv_dict_load(lexicon.get(), dir.path("dict.bin").c_str(), &loaded), ZV_STATUS_SUCCESS);
    EXPECT_TRUE(zv_dict_is_equal(dict.get(), loaded));
    zv_dict_delete(loaded);
    // A file with 3 extra bytes still loads, while one missing its last byte is refused as
    // INVALID_ARGUMENT rather than as an IO error.
    std::vector<uint8_t> longer = blob;
    longer.insert(longer.end(), {1, 2, 3});
    ASSERT_EQ(zv_dict_load(lexicon.get(), dir.write("long.bin", longer).c_str(), &loaded), ZV_STATUS_SUCCESS);
    zv_dict_delete(loaded);
    std::vector<uint8_t> shorter(blob.begin(), blob.end() - 1);
    loaded = nullptr;
    EXPECT_EQ(zv_dict_load(lexicon.get(), dir.write("short.bin", shorter).c_str(), &loaded),
              ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(zv_dict_load(lexicon.get(), dir.path("missing.bin").c_str(), &loaded), ZV_STATUS_IO_ERROR);
    // A path inside a directory that doesn't exist can't be opened for writing, which gives
    // IO_ERROR.
    EXPECT_EQ(zv_dict_save(dict.get(), dir.path("no/such/dir.bin").c_str()), ZV_STATUS_IO_ERROR);
}

TEST(DictBlob, CorruptedBlobsNeverReadOutside) {
    // Random damage to a real blob: whatever the reader says, it stays inside
    // the bytes (AddressSanitizer) and what it accepts is consistent.
    LexiconPtr lexicon = make_lexicon({"ANT", "BEE", "CAT", "DOG", "EEL"});
    // Five words over 7 phonemes, DOG's list including an empty pronunciation.
    DictPtr dict = make_dict(lexicon.get(), 7, {{{1, 2}, {3}}, {{1, 2, 4}}, {{5}}, {{6, 7, 1}, {}}, {{2}}});
    const std::vector<uint8_t> blob = zv_test::dict_blob(dict.get());
    std::mt19937 rng(11);
    int accepted = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const std::vector<uint8_t> bytes = zv_test::damaged(blob, rng);
        DictPtr back;
        uint64_t consumed;
        // Refused blobs only have to stay inside the bytes; the checks below apply to accepted
        // ones.
        if (deserialize(lexicon.get(), bytes, &back, &consumed) != ZV_STATUS_SUCCESS) continue;
        accepted += 1;
        EXPECT_LE(consumed, bytes.size());
        for (int32_t w = 0; w < 5; ++w) {
            for (int32_t k = 0; k < zv_dict_num_pronunciations(back.get(), w); ++k) {
                int32_t length;
                const int32_t *ids;
                zv_dict_pronunciation(back.get(), w, k, &length, &ids);
                for (int32_t m = 0; m < length; ++m) {
                    // Every id of an accepted dictionary lies between 1 and its phoneme set size,
                    // whatever labels the damage left.
                    EXPECT_GE(ids[m], 1);
                    EXPECT_LE(ids[m], zv_dict_phoneme_set_size(back.get()));
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);  // some damage (spare bits, labels) leaves a valid blob
}
