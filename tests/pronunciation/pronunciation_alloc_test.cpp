// Every allocation of the lexicon's and the dictionary's readers, writers
// and merges, and of the grapheme-to-phoneme block's loader and its
// pronouncing, fails in turn: each gives a failure status, leaks nothing,
// prints nothing, and a failed merge leaves the record as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pronunciation/dict.h"
#include "pronunciation/lexicon.h"
#include "pronunciation/marbo.h"
#include "support/alloc_sweep.h"
#include "support/classifier_block.h"
#include "support/failing_alloc.h"
#include "support/model_writer.h"
#include "support/pronunciation_fixtures.h"
#include "support/temp_dir.h"

namespace {

using zv_test::sweep_fails_cleanly;

// The four words of every lexicon in this file, listed in the order the readers are compared
// against.
const std::vector<std::string> kWords = {"ANT", "ANTS", "BEE", "CAT"};
// One list of pronunciations per word of kWords, in the same order. Phone id k stands for Pk of
// phones.txt, so ANT's {1, 2} and {1, 3} are its two lines "P1 P2" and "P1 P3", and the dictionary
// read from text must equal this one.
const zv_test::Pronunciations kProns = {{{1, 2}, {1, 3}}, {{1, 2, 4}}, {{2, 2}}, {{3, 1, 4}}};

// Reading and writing open files: an open that fails for want of memory (the
// C library allocates for it) is OUT_OF_MEMORY too, not IO_ERROR.
constexpr std::initializer_list<zv_status_t> kFileStatuses = {ZV_STATUS_OUT_OF_MEMORY};

TEST(PronunciationAlloc, LexiconReadersWritersAndMerge) {
    zv_test::TempDir dir;
    std::string text;
    // One word a line, so the text is "ANT\nANTS\nBEE\nCAT\n".
    for (const std::string &w : kWords) text += w + "\n";
    const std::string text_path = dir.write("words.txt", text);
    zv_test::LexiconPtr lexicon = zv_test::make_lexicon(kWords);
    // The blob is taken from the reference lexicon, so the blob reader and the file loader must
    // rebuild exactly the lexicon they are compared with.
    const std::vector<uint8_t> blob = zv_test::lexicon_blob(lexicon.get());
    const std::string blob_path = dir.write("lexicon.bin", blob);

    // Requires that an object comes back exactly when the status is success, and that any such
    // object equals the reference. It then deletes the object and hands the status back unchanged,
    // so the sweep judges the reader's own result.
    const auto check = [&](zv_status_t status, zv_lexicon_t *made) {
        zv_failing_alloc_pause(1);  // the comparison's own blocks
        EXPECT_EQ(made != nullptr, status == ZV_STATUS_SUCCESS);
        if (made != nullptr) {
            EXPECT_EQ(zv_lexicon_is_equal(made, lexicon.get()), 1);
        }
        zv_failing_alloc_pause(0);
        zv_lexicon_delete(made);
        return status;
    };
    sweep_fails_cleanly("lexicon text", [&] {
        zv_lexicon_t *made = nullptr;
        const zv_status_t status = zv_lexicon_init(text_path.c_str(), &made);
        return check(status, made);
    }, kFileStatuses);
    sweep_fails_cleanly("lexicon blob", [&] {
        zv_lexicon_t *made = nullptr;
        const void *cursor = blob.data();
        // Reads from memory and opens no file, so no file statuses are passed to the sweep.
        const zv_status_t status = zv_lexicon_deserialize_bounded(&cursor, blob.size(), &made);
        return check(status, made);
    });
    sweep_fails_cleanly("lexicon load", [&] {
        zv_lexicon_t *made = nullptr;
        const zv_status_t status = zv_lexicon_load(blob_path.c_str(), &made);
        return check(status, made);
    }, kFileStatuses);
    sweep_fails_cleanly("lexicon serialize", [&] {
        uint64_t size = 0;
        void *written = nullptr;
        const zv_status_t status = zv_lexicon_serialize(lexicon.get(), &size, &written);
        EXPECT_EQ(written != nullptr, status == ZV_STATUS_SUCCESS);
        // Freed on both paths: on failure `written` must be null, and free of a null pointer does
        // nothing.
        free(written);
        return status;
    });
    const std::string saved = dir.path("saved.bin");
    sweep_fails_cleanly("lexicon save", [&] { return zv_lexicon_save(lexicon.get(), saved.c_str()); }, kFileStatuses);

    // AN, BEES and DOG are all new to kWords, so a successful add gives the seven sorted words of
    // `merged`.
    const char *more[] = {"AN", "BEES", "DOG"};
    zv_test::LexiconPtr merged = zv_test::make_lexicon({"AN", "ANT", "ANTS", "BEE", "BEES", "CAT", "DOG"});
    sweep_fails_cleanly("lexicon add", [&] {
        zv_failing_alloc_pause(1);
        // Built with failures paused, so that only zv_lexicon_add's own allocations are failed. It
        // is released from its owner because it is deleted by hand below.
        zv_lexicon_t *target = zv_test::make_lexicon(kWords).release();
        zv_failing_alloc_pause(0);
        const zv_status_t status = zv_lexicon_add(target, more, 3);
        zv_failing_alloc_pause(1);
        // The record is either fully merged or exactly the four original words; anything in
        // between fails the check.
        EXPECT_EQ(zv_lexicon_is_equal(target, status == ZV_STATUS_SUCCESS ? merged.get() : lexicon.get()), 1);
        zv_lexicon_delete(target);
        zv_failing_alloc_pause(0);
        return status;
    });
}

TEST(PronunciationAlloc, DictionaryReadersWritersAndMerge) {
    zv_test::TempDir dir;
    zv_test::LexiconPtr lexicon = zv_test::make_lexicon(kWords);
    zv_test::DictPtr dict = zv_test::make_dict(lexicon.get(), 4, kProns);
    const std::string phones_path = dir.write("phones.txt", std::string("P1\nP2\nP3\nP4\n"));
    // Each pronunciation is one line of word, tab and phones. ANT's two lines give it two
    // pronunciations, matching kProns.
    const std::string prons_path =
        dir.write("prons.txt", std::string("ANT\tP1 P2\nANT\tP1 P3\nANTS\tP1 P2 P4\nBEE\tP2 P2\nCAT\tP3 P1 P4\n"));
    const std::vector<uint8_t> blob = zv_test::dict_blob(dict.get());
    const std::string blob_path = dir.write("dict.bin", blob);

    const auto check = [&](zv_status_t status, zv_dict_t *made) {
        zv_failing_alloc_pause(1);  // the comparison's own blocks
        EXPECT_EQ(made != nullptr, status == ZV_STATUS_SUCCESS);
        if (made != nullptr) {
            EXPECT_EQ(zv_dict_is_equal(made, dict.get()), 1);
        }
        zv_failing_alloc_pause(0);
        zv_dict_delete(made);
        return status;
    };
    sweep_fails_cleanly("dictionary text", [&] {
        zv_dict_t *made = nullptr;
        const zv_status_t status = zv_dict_init(phones_path.c_str(), prons_path.c_str(), lexicon.get(), &made);
        return check(status, made);
    }, kFileStatuses);
    sweep_fails_cleanly("dictionary blob", [&] {
        zv_dict_t *made = nullptr;
        const void *cursor = blob.data();
        const zv_status_t status = zv_dict_deserialize_bounded(lexicon.get(), &cursor, blob.size(), &made);
        return check(status, made);
    });
    sweep_fails_cleanly("dictionary load", [&] {
        zv_dict_t *made = nullptr;
        const zv_status_t status = zv_dict_load(lexicon.get(), blob_path.c_str(), &made);
        return check(status, made);
    }, kFileStatuses);
    sweep_fails_cleanly("dictionary serialize", [&] {
        uint64_t size = 0;
        void *written = nullptr;
        const zv_status_t status = zv_dict_serialize(dict.get(), &size, &written);
        EXPECT_EQ(written != nullptr, status == ZV_STATUS_SUCCESS);
        free(written);
        return status;
    });
    const std::string saved = dir.path("saved.bin");
    sweep_fails_cleanly("dictionary save", [&] { return zv_dict_save(dict.get(), saved.c_str()); }, kFileStatuses);

    // The comparison can't fail but by saying "not equal": with any of its
    // blocks missing it gives 0, and leaves nothing behind.
    zv_test::DictPtr reordered =
        zv_test::make_dict(lexicon.get(), 4, {{{1, 3}, {1, 2}}, {{1, 2, 4}}, {{2, 2}}, {{3, 1, 4}}});
    // `reordered` differs only in the order of ANT's two pronunciations, so a full comparison
    // gives 1. Mapping any other result to OUT_OF_MEMORY lets the sweep count a 0 under a failed
    // block as a clean failure.
    sweep_fails_cleanly("dictionary comparison", [&] {
        return zv_dict_is_equal(dict.get(), reordered.get()) == 1 ? ZV_STATUS_SUCCESS : ZV_STATUS_OUT_OF_MEMORY;
    });

    // DOG joins with two pronunciations; the merged lexicon is installed on success.
    zv_test::LexiconPtr merged = zv_test::make_lexicon({"ANT", "ANTS", "BEE", "CAT", "DOG"});
    const char *words[] = {"DOG"};
    const int32_t num_prons[] = {2};
    // Lengths are per pronunciation across all words: DOG's first has 2 phones and its second has
    // 1.
    const int32_t lengths[] = {2, 1};
    // DOG's pronunciations are P4 P3 and P1.
    const int32_t dog1[] = {4, 3}, dog2[] = {1};
    const int32_t *prons[] = {dog1, dog2};
    sweep_fails_cleanly("dictionary add", [&] {
        zv_failing_alloc_pause(1);
        zv_dict_t *target = zv_test::make_dict(lexicon.get(), 4, kProns).release();
        zv_failing_alloc_pause(0);
        // The target still holds the four-word lexicon while the merged one is passed in. In
        // `merged`, DOG sorts fifth, which is word id 4 as checked on success.
        const zv_status_t status = zv_dict_add(target, merged.get(), 1, words, num_prons, lengths, prons);
        zv_failing_alloc_pause(1);
        if (status != ZV_STATUS_SUCCESS) {
            EXPECT_EQ(zv_dict_is_equal(target, dict.get()), 1);
        } else {
            EXPECT_EQ(zv_dict_num_pronunciations(target, 4), 2);
        }
        zv_dict_delete(target);
        zv_failing_alloc_pause(0);
        return status;
    });
}

// Blobs whose declared contents cannot fit their byte length must be refused from their size
// alone, before any block is asked for.
TEST(PronunciationAlloc, ExpandingBlobsAreRefusedBeforeAnyAllocation) {
    const std::vector<uint8_t> words = zv_test::EncodeLexicon(zv_test::chain_words(2000));
    zv_test::LexiconPtr one = zv_test::make_lexicon({"A"});
    const std::vector<uint8_t> prons = zv_test::EncodeDict(1, 1, zv_test::chain_pronunciations(2000));
    zv_failing_alloc_fail_at(0);
    const void *cursor = words.data();
    zv_lexicon_t *lexicon = nullptr;
    EXPECT_EQ(zv_lexicon_deserialize_bounded(&cursor, words.size(), &lexicon), ZV_STATUS_INVALID_ARGUMENT);
    // The call count after the reader shows that the lexicon reader refused without a single
    // allocation.
    EXPECT_EQ(zv_failing_alloc_calls(), 0);
    // The dictionary reader's only blocks before its walk: three per lexicon word.
    zv_failing_alloc_fail_at(0);
    cursor = prons.data();
    zv_dict_t *dict = nullptr;
    // A one-word lexicon, "A", under a dictionary blob of 2000 chained pronunciations.
    EXPECT_EQ(zv_dict_deserialize_bounded(one.get(), &cursor, prons.size(), &dict), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_LE(zv_failing_alloc_calls(), 3);
}

TEST(PronunciationAlloc, GraphemeToPhonemeBlockAndPronouncing) {
    const std::vector<uint8_t> block =
        zv_test::EncodeBlock(zv_test::RandomBlock("marbo", "1.0.0", 6865, 28, {8}, 40, 2, 24));
    sweep_fails_cleanly("marbo load", [&] {
        // The in-memory file is opened with failures paused, so only zv_marbo_init2's allocations
        // are swept.
        zv_failing_alloc_pause(1);
        FILE *f = zv_test::open_bytes(block);
        zv_failing_alloc_pause(0);
        zv_marbo_t *marbo = nullptr;
        // Reads through a FILE, so an out-of-memory failure inside the C library's reads is also
        // accepted.
        const zv_status_t status = zv_marbo_init2(f, &marbo);
        EXPECT_EQ(marbo != nullptr, status == ZV_STATUS_SUCCESS);
        zv_marbo_delete(marbo);
        fclose(f);
        return status;
    }, kFileStatuses);

    // The model is loaded once, outside any sweep, so that the next sweep fails only the
    // allocations of pronouncing.
    FILE *f = zv_test::open_bytes(block);
    zv_marbo_t *marbo = nullptr;
    ASSERT_EQ(zv_marbo_init2(f, &marbo), ZV_STATUS_SUCCESS);
    fclose(f);
    sweep_fails_cleanly("marbo pronounce", [&] {
        // Outputs start as -1 and nulls, so a failing call that leaves them untouched still passes
        // the check below.
        int32_t num_prons = -1;
        int32_t *num_phones = nullptr;
        const char ***names = nullptr;
        float *probs = nullptr;
        const zv_status_t status = zv_marbo_pronounce(marbo, "hello", &num_prons, &num_phones, &names, &probs);
        if (status == ZV_STATUS_SUCCESS) {
            // Only each pronunciation's array of name pointers is freed here, never the names it
            // points to.
            for (int32_t i = 0; i < num_prons; ++i) free(names[i]);
        } else {
            // A failure must hand back no arrays at all. Otherwise the frees that follow would be
            // all that kept them from leaking.
            EXPECT_TRUE(names == nullptr && num_phones == nullptr && probs == nullptr);
        }
        free(names);
        free(num_phones);
        free(probs);
        return status;
    });
    // Deleted only after the sweep, since every sweep iteration shares this one model.
    zv_marbo_delete(marbo);
}

}  // namespace
