// Keyed hashing for the tables whose keys an input chooses: the decoder's
// index of tokens (states numbered by a graph file), the graph build's and
// the graph count's tables (labels up to a dictionary blob's phoneme set
// size), the dictionary writer's trie and the tree readers' table of
// children (pairs that a text or file picks).
//
// With a fixed, public hash, whoever writes such an input can search
// offline for keys whose home slots fall in a narrow window, and every
// lookup then walks one long run. So each table draws a key of its own from
// the system's random source when it is made and hashes under it: the
// input's author can't know where its keys land. No table lets its slots'
// order reach a result, so results never depend on the key.
#ifndef ZV_FOUNDATION_HASH_H
#define ZV_FOUNDATION_HASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_hash_key_t {
    uint64_t a;
    uint64_t b;  // odd
} zv_hash_key_t;

// A fresh key from the system's random source; should that fail, from the
// clock and the addresses of this call, which an input can't see either.
// Allocates nothing and cannot fail.
void zv_hash_key_init(zv_hash_key_t *key);

__extension__ typedef unsigned __int128 zv_hash_u128_t;

// The halves of a 128-bit product, folded into 64 bits.
static inline uint64_t zv_hash_fold(uint64_t x, uint64_t y) {
    const zv_hash_u128_t p = (zv_hash_u128_t)x * y;
    return (uint64_t)p ^ (uint64_t)(p >> 64);
}

// x hashed under the key: every bit of the result depends on every bit of
// x and of the key, so any slice of it (top or bottom bits) serves as a
// table index.
static inline uint64_t zv_hash_u64(const zv_hash_key_t *key, uint64_t x) {
    return zv_hash_fold(zv_hash_fold(x ^ key->a, key->b), 0x9E3779B97F4A7C15ull);
}

// For chained tables: the top `bits` bits (1 to 63) of x times the key's odd
// multiplier. Any two keys fixed before the key was drawn share a bucket
// with probability at most 2 / 2^bits, so chains stay short on average
// whatever keys an input chooses; and consecutive keys keep an even spacing
// over the buckets, which keeps a long run of them in cache (the full mix
// made a build of 300,000 homophones a fifth slower). Open addressing needs
// more than that bound on pairs: its probes walk runs of neighbours, so
// tables of that kind use zv_hash_u64.
static inline uint64_t zv_hash_multiply_shift(const zv_hash_key_t *key, uint64_t x, int bits) {
    return (x * key->b) >> (64 - bits);
}

// How long lookups walked: a measure for tests and benchmarks that a table
// adds to this thread's total when it is released (one addition per table,
// not per lookup). `slots` counts every slot or chain cell looked at,
// `lookups` the searches that looked.
typedef struct zv_hash_walk_t {
    uint64_t lookups;
    uint64_t slots;
} zv_hash_walk_t;

void zv_hash_walk_add(const zv_hash_walk_t *walk);
// The totals of the tables this thread has released so far.
zv_hash_walk_t zv_hash_walk_total(void);

#ifdef __cplusplus
}
#endif

#endif
