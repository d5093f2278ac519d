#include "foundation/hash.h"

#include <stddef.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include "foundation/win32.h"
#else
#include <unistd.h>
#endif

namespace {

// Fills the buffer from the system's random source; false when it can't.
bool system_random(void *buffer, size_t bytes) {
#if defined(_WIN32)
    return SystemFunction036(buffer, static_cast<unsigned long>(bytes)) != 0;
#else
    return getentropy(buffer, bytes) == 0;
#endif
}

thread_local zv_hash_walk_t walked = {0, 0};

}  // namespace

extern "C" void zv_hash_key_init(zv_hash_key_t *key) {
    uint64_t words[2] = {0, 0};
    if (!system_random(words, sizeof(words))) {
        // Still nothing an input can predict: this call's stack and the
        // clock, mixed.
        const uint64_t place = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&words));
        const uint64_t when = static_cast<uint64_t>(time(nullptr)) << 32 ^ static_cast<uint64_t>(clock());
        words[0] = zv_hash_fold(place ^ 0x243F6A8885A308D3ull, when | 1);
        words[1] = zv_hash_fold(when ^ 0x13198A2E03707344ull, place | 1);
    }
    key->a = words[0];
    key->b = words[1] | 1;
}

extern "C" void zv_hash_walk_add(const zv_hash_walk_t *walk) {
    walked.lookups += walk->lookups;
    walked.slots += walk->slots;
}

extern "C" zv_hash_walk_t zv_hash_walk_total(void) { return walked; }
