#include "foundation/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Top `bits` bits of the fixed multiplicative hash such tables used, which
// anyone can search for keys that share a slot.
uint64_t fixed_slot(uint64_t key, int bits) { return key * 0x9E3779B97F4A7C15ull >> (64 - bits); }

}  // namespace

// Keys drawn apart differ, and keys piled onto one slot of the fixed hash
// spread over a keyed table as random keys would.
TEST(Hash, KeysDifferAndSpreadWhatAFixedHashPilesUp) {
    zv_hash_key_t first, second;
    zv_hash_key_init(&first);
    zv_hash_key_init(&second);
    EXPECT_TRUE(first.a != second.a || first.b != second.b);
    EXPECT_EQ(first.b & 1, 1u);

    constexpr int kBits = 12;
    std::vector<uint64_t> chosen;
    for (uint64_t x = 1; chosen.size() < 2048; ++x) {
        if (fixed_slot(x, kBits) == 0) chosen.push_back(x);
    }
    std::vector<int> mixed(size_t{1} << kBits), multiplied(size_t{1} << kBits);
    for (const uint64_t x : chosen) {
        mixed[zv_hash_u64(&first, x) >> (64 - kBits)] += 1;
        multiplied[zv_hash_multiply_shift(&first, x, kBits)] += 1;
    }
    // 2,048 keys in 4,096 slots: a fair hash puts at most a handful in one.
    EXPECT_LE(*std::max_element(mixed.begin(), mixed.end()), 10);
    EXPECT_LE(*std::max_element(multiplied.begin(), multiplied.end()), 10);
}

TEST(Hash, WalkTotalsAddUpPerThread) {
    const zv_hash_walk_t before = zv_hash_walk_total();
    const zv_hash_walk_t walk = {3, 7};
    zv_hash_walk_add(&walk);
    zv_hash_walk_add(&walk);
    const zv_hash_walk_t after = zv_hash_walk_total();
    EXPECT_EQ(after.lookups - before.lookups, 6u);
    EXPECT_EQ(after.slots - before.slots, 14u);
}
