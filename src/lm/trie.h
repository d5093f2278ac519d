// Shared by the gram set and the count tree: tries of heap nodes with a
// word, a child count and an exactly sized array of children ascending by
// word. Every walk here is iterative, so a trie's depth is bounded by memory
// alone, never by the call stack.
#ifndef ZV_LM_TRIE_H
#define ZV_LM_TRIE_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "foundation/bit_field.h"
#include "foundation/file.h"
#include "foundation/hash.h"
#include "foundation/status.h"
#include "foundation/tree_bits.h"
#include "zv_lumarin.h"

namespace zv_trie {

struct FreeDeleter {
    void operator()(void *block) const { free(block); }
};
template <typename T>
using Block = std::unique_ptr<T, FreeDeleter>;

// Position of the first child whose word is not below `word`.
template <typename Node>
inline int32_t lower_bound(const Node *node, int32_t word) {
    int32_t lo = 0;
    int32_t hi = node->num_children;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (node->children[mid]->word < word) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

template <typename Node>
inline Node *find(const Node *node, int32_t word) {
    const int32_t k = lower_bound(node, word);
    return (k < node->num_children && node->children[k]->word == word) ? node->children[k] : nullptr;
}

// Finds the child with `word` or inserts a new one (no children, zeroed
// values) at its sorted place, the array growing by exactly one slot. On
// failure the node keeps its children as they were.
template <typename Node>
zv_status_t find_or_insert(Node *node, int32_t word, Node **child) {
    const int32_t k = lower_bound(node, word);
    const int32_t n = node->num_children;
    if (k < n && node->children[k]->word == word) {
        *child = node->children[k];
        return ZV_STATUS_SUCCESS;
    }
    if (n == INT32_MAX) return ZV_STATUS_OUT_OF_MEMORY;
    Node *fresh = static_cast<Node *>(calloc(1, sizeof(Node)));
    if (!fresh) return ZV_STATUS_OUT_OF_MEMORY;
    fresh->word = word;
    Node **grown = static_cast<Node **>(realloc(node->children, sizeof(Node *) * static_cast<size_t>(n + 1)));
    if (!grown) {
        free(fresh);
        return ZV_STATUS_OUT_OF_MEMORY;
    }
    node->children = grown;
    memmove(node->children + k + 1, node->children + k, sizeof(Node *) * static_cast<size_t>(n - k));
    node->children[k] = fresh;
    node->num_children = n + 1;
    *child = fresh;
    return ZV_STATUS_SUCCESS;
}

// Gives back the spare slots a loader kept; a failed trim keeps the block.
template <typename Node>
void trim(Node *node, int32_t capacity) {
    if (capacity == node->num_children) return;
    if (node->num_children == 0) {
        free(node->children);
        node->children = nullptr;
        return;
    }
    Node **fitted = static_cast<Node **>(realloc(node->children, sizeof(Node *) * static_cast<size_t>(node->num_children)));
    if (fitted) node->children = fitted;
}

// Frees a node and its whole subtree without allocating: on the way down,
// the slot a child is taken from keeps the way back up.
template <typename Node>
void destroy(Node *root) {
    Node *node = root;
    Node *parent = nullptr;
    while (node) {
        if (node->num_children > 0) {
            const int32_t k = node->num_children - 1;
            Node *child = node->children[k];
            node->children[k] = parent;
            node->num_children = k;
            parent = node;
            node = child;
            continue;
        }
        Node *up = parent;
        free(node->children);
        free(node);
        node = up;
        parent = up ? up->children[up->num_children] : nullptr;
    }
}

// A counted node is sound when it counts at least 1 and at least what its
// children count together (a sum beyond int64 exceeds any count).
template <typename Node>
bool count_covers_children(const Node *node) {
    if (node->count < 1) return false;
    int64_t sum = 0;
    for (int32_t i = 0; i < node->num_children; ++i) {
        if (__builtin_add_overflow(sum, node->children[i]->count, &sum)) return false;
    }
    return sum <= node->count;
}

// A stack of walk frames: a few levels in place, deeper walks on the heap,
// sized once for the trie's depth so that a walk either runs whole or not
// at all.
template <typename Frame>
class Stack {
public:
    Stack() = default;
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;
    ~Stack() {
        if (frames_ != local_) free(frames_);
    }
    // Room for `levels` frames; false when it can't be had.
    bool reserve(int64_t levels) {
        if (levels <= capacity_) return true;
        if (static_cast<uint64_t>(levels) > SIZE_MAX / sizeof(Frame)) return false;
        Frame *heap = static_cast<Frame *>(malloc(sizeof(Frame) * static_cast<size_t>(levels)));
        if (!heap) return false;
        memcpy(static_cast<void *>(heap), frames_, sizeof(Frame) * static_cast<size_t>(size_));
        if (frames_ != local_) free(frames_);
        frames_ = heap;
        capacity_ = levels;
        return true;
    }
    // Grows by doubling, for walks whose depth isn't known beforehand.
    bool push(const Frame &frame) {
        if (size_ == capacity_ && !reserve(2 * capacity_)) return false;
        frames_[size_++] = frame;
        return true;
    }
    Frame &top() { return frames_[size_ - 1]; }
    Frame &operator[](int64_t i) { return frames_[i]; }
    void pop() { --size_; }
    bool empty() const { return size_ == 0; }
    int64_t size() const { return size_; }

private:
    static constexpr int64_t kLocal = 32;
    Frame local_[kLocal];
    Frame *frames_ = local_;
    int64_t capacity_ = kLocal;
    int64_t size_ = 0;
};

// Depth-first walk from `root`: enter(node, depth) before a node's children
// returns 1 to go on into them (leave(node) follows after them), 0 to pass
// them by (no leave), -1 to end the walk with false. A stack that can't hold
// `depth_bound` + 1 levels ends the walk with false before anything is
// visited.
template <typename Node, typename Enter, typename Leave>
bool preorder(Node *root, int64_t depth_bound, Enter &&enter, Leave &&leave) {
    struct Frame {
        Node *node;
        int32_t next;
    };
    Stack<Frame> stack;
    if (!stack.reserve(depth_bound + 1)) return false;
    int32_t verdict = enter(root, int64_t{0});
    if (verdict < 0) return false;
    if (verdict == 0) return true;
    stack.push(Frame{root, 0});
    while (!stack.empty()) {
        Frame &frame = stack.top();
        if (frame.next < frame.node->num_children) {
            Node *child = frame.node->children[frame.next++];
            verdict = enter(child, stack.size());
            if (verdict < 0) return false;
            if (verdict > 0 && !stack.push(Frame{child, 0})) return false;
        } else {
            leave(frame.node);
            stack.pop();
        }
    }
    return true;
}

// Walks two tries together from their roots, children paired by position
// up to the shorter list: visit(a, b) for every pair (roots first) returns
// 1 to descend into the pair, 0 to pass it by, -1 to end the walk with
// false. False too when the stack can't be had.
template <typename A, typename B, typename Visit>
bool paired(A *a, B *b, int64_t depth_bound, Visit &&visit) {
    struct Frame {
        A *a;
        B *b;
        int32_t next;
    };
    Stack<Frame> stack;
    if (!stack.reserve(depth_bound + 1)) return false;
    int32_t verdict = visit(a, b);
    if (verdict < 0) return false;
    if (verdict == 0) return true;
    stack.push(Frame{a, b, 0});
    while (!stack.empty()) {
        Frame &frame = stack.top();
        const int32_t shorter =
            frame.a->num_children < frame.b->num_children ? frame.a->num_children : frame.b->num_children;
        if (frame.next >= shorter) {
            stack.pop();
            continue;
        }
        A *ca = frame.a->children[frame.next];
        B *cb = frame.b->children[frame.next];
        frame.next += 1;
        verdict = visit(ca, cb);
        if (verdict < 0) return false;
        if (verdict > 0 && !stack.push(Frame{ca, cb, 0})) return false;
    }
    return true;
}

// Reads a trie listed in preorder, as the file readers do, merging as it
// reads: a word repeated under one parent finds the child read before (or
// already there), and the reading goes on under that child, which takes the
// repeat's values (the caller sets them). No list is copied for a merge and
// each is brought into shape (ascending, exactly sized) once, by finish, so
// the work stays near linear in the nodes read whatever the order or the
// repeats of a file; with a tree given, it is bounded by what is read and
// the lists it adds to.
//
// A list being read is three runs: [0, rising) ascending (files list
// children so), then [rising, falling) descending, then the rest in no
// order, each of those in a table keyed by (parent, word), hashed under a
// key drawn for this reading. A word is looked for in each run (two binary
// searches, one lookup), so that a list in either order never reaches the
// table. A list that isn't yet as a closed list of the tree is (ascending,
// exactly sized) keeps its runs in a record, found in the same table under
// (node, -1), for when the node is opened again and for finish. The table
// and the records hold at most one entry per node read.
template <typename Node>
class Builder {
public:
    Builder() = default;
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;
    ~Builder() {
        if (slots_) {
            zv_hash_walk_add(&walk_);
            free(slots_);
        }
        free(records_);
    }

    // Opens the node the reading starts at: one just made (fresh), or a
    // node of a tree whose lists are ascending and exactly sized.
    zv_status_t start(Node *node, bool fresh) {
        return stack_.push(Frame{Runs{node, node->num_children, node->num_children, node->num_children}, -1, fresh})
                   ? ZV_STATUS_SUCCESS
                   : ZV_STATUS_OUT_OF_MEMORY;
    }

    // Reads a child with `word` under the open node and opens it: the child
    // with that word when there is one, else make(word) (a node with the
    // word and no children; NULL when it can't be had), linked after the
    // others. On failure the tree stays one that can be deleted.
    template <typename Make>
    zv_status_t child(int32_t word, Make &&make, Node **out) {
        Frame &frame = stack_.top();
        Runs &runs = frame.runs;
        Node *node = runs.node;
        const int32_t n = node->num_children;
        Node **children = node->children;
        Run run = kLoose;
        Node *found = nullptr;
        if (runs.rising == n) {
            if (n == 0 || word > children[n - 1]->word) {
                run = kRising;
            } else {
                found = find_rising(runs, word);
                run = kFalling;
            }
        } else if (runs.falling == n && word < children[n - 1]->word) {
            found = find_rising(runs, word);
            run = kFalling;
        } else {
            found = find_rising(runs, word);
            if (!found) found = find_falling(runs, word);
            if (!found && runs.falling < n) {
                const Slot *slot = lookup(node, word);
                if (slot) found = children[slot->value];
            }
        }
        if (found) {
            *out = found;
            return reopen(found);
        }
        if (run == kLoose && !reserve_slot()) return ZV_STATUS_OUT_OF_MEMORY;
        if (n == runs.capacity) {
            if (n == INT32_MAX) return ZV_STATUS_OUT_OF_MEMORY;
            const int64_t wanted = n < 4 ? 4 : 2 * static_cast<int64_t>(n);
            const int32_t slots = wanted > INT32_MAX ? INT32_MAX : static_cast<int32_t>(wanted);
            Node **grown = static_cast<Node **>(realloc(children, sizeof(Node *) * static_cast<size_t>(slots)));
            if (!grown) return ZV_STATUS_OUT_OF_MEMORY;
            node->children = grown;
            runs.capacity = slots;
        }
        Node *fresh = make(word);
        if (!fresh) return ZV_STATUS_OUT_OF_MEMORY;
        node->children[n] = fresh;
        node->num_children = n + 1;
        if (run == kRising) runs.rising = n + 1;
        if (run != kLoose) {
            runs.falling = n + 1;
        } else {
            insert(node, word, n);
        }
        *out = fresh;
        return stack_.push(Frame{Runs{fresh, 0, 0, 0}, -1, true}) ? ZV_STATUS_SUCCESS : ZV_STATUS_OUT_OF_MEMORY;
    }

    // Closes the open node. A list read whole at its first opening in
    // ascending order is trimmed now, as it will stay; any other keeps its
    // runs (and spare slots) in a record until finish.
    zv_status_t close() {
        const Frame &frame = stack_.top();
        Node *node = frame.runs.node;
        const int32_t n = node->num_children;
        if (frame.record >= 0) {
            records_[frame.record] = frame.runs;
        } else if (frame.runs.rising == n && (frame.fresh || frame.runs.capacity == n)) {
            trim(node, frame.runs.capacity);
        } else {
            if (!reserve_slot() || !reserve_record()) return ZV_STATUS_OUT_OF_MEMORY;
            records_[num_records_] = frame.runs;
            insert(node, -1, num_records_);
            num_records_ += 1;
        }
        stack_.pop();
        return ZV_STATUS_SUCCESS;
    }

    // Nodes open: the depth of the last node opened, plus one.
    int64_t open() const { return stack_.size(); }

    // After the last node closes: every list read ascending and exactly
    // sized. Can't fail: a list whose words can't be copied out is sorted in
    // place, and one that can't be trimmed keeps its spare slots.
    void finish() {
        for (int32_t r = 0; r < num_records_; ++r) shape(records_[r]);
    }

    // After a failure: every list touched ascending in place (spare slots
    // kept), so that a tree given stays well formed. Allocates nothing.
    void abandon() {
        for (int32_t r = 0; r < num_records_; ++r) sort_in_place(records_[r]);
        for (int64_t i = 0; i < stack_.size(); ++i) sort_in_place(stack_[i].runs);
    }

private:
    enum Run { kRising, kFalling, kLoose };
    struct Runs {
        Node *node;
        int32_t capacity;  // slots of node->children
        int32_t rising;    // [0, rising) ascending
        int32_t falling;   // [rising, falling) descending, [falling, n) in the table
    };
    struct Frame {
        Runs runs;
        int32_t record;  // index in records_, -1 for none
        bool fresh;      // made by this reading and not closed since
    };
    // Keyed by (owner, word): a loose child (value: its position in the
    // owner's list, which holds until finish) or, with word -1, a node's
    // record (value: its index). An empty slot has no owner.
    struct Slot {
        const void *owner;
        int32_t word;
        int32_t value;
    };

    Node *find_rising(const Runs &runs, int32_t word) const {
        Node *const *c = runs.node->children;
        int32_t lo = 0;
        int32_t hi = runs.rising;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (c[mid]->word < word) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo < runs.rising && c[lo]->word == word ? c[lo] : nullptr;
    }

    Node *find_falling(const Runs &runs, int32_t word) const {
        Node *const *c = runs.node->children;
        int32_t lo = runs.rising;
        int32_t hi = runs.falling;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (c[mid]->word > word) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo < runs.falling && c[lo]->word == word ? c[lo] : nullptr;
    }

    // Opens a child read before, with the runs it kept.
    zv_status_t reopen(Node *node) {
        const int32_t n = node->num_children;
        Frame frame{Runs{node, n, n, n}, -1, false};
        if (slots_) {
            const Slot *slot = lookup(node, -1);
            if (slot) {
                frame.record = slot->value;
                frame.runs = records_[frame.record];
            }
        }
        return stack_.push(frame) ? ZV_STATUS_SUCCESS : ZV_STATUS_OUT_OF_MEMORY;
    }

    uint64_t hash(const void *owner, int32_t word) const {
        const uint64_t place = zv_hash_u64(&key_, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner)));
        return zv_hash_u64(&key_, place ^ static_cast<uint32_t>(word));
    }

    // The slot holding (owner, word), or the empty one where it would go.
    Slot *probe(Slot *slots, int32_t bits, const void *owner, int32_t word) {
        const uint64_t mask = (uint64_t{1} << bits) - 1;
        uint64_t i = hash(owner, word) >> (64 - bits);
        walk_.lookups += 1;
        for (;;) {
            walk_.slots += 1;
            Slot *slot = &slots[i];
            if (!slot->owner || (slot->owner == owner && slot->word == word)) return slot;
            i = (i + 1) & mask;
        }
    }

    const Slot *lookup(const void *owner, int32_t word) {
        const Slot *slot = probe(slots_, bits_, owner, word);
        return slot->owner ? slot : nullptr;
    }

    // After reserve_slot, for a key not in the table.
    void insert(const void *owner, int32_t word, int32_t value) {
        Slot *slot = probe(slots_, bits_, owner, word);
        *slot = Slot{owner, word, value};
        used_ += 1;
    }

    // Room for one more entry with the table at most half full: the table
    // doubles, its key drawn when it is first made.
    bool reserve_slot() {
        if (slots_ && 2 * (used_ + 1) <= (uint64_t{1} << bits_)) return true;
        const int32_t bits = slots_ ? bits_ + 1 : 6;
        if (bits > 62 || (uint64_t{1} << bits) > SIZE_MAX / sizeof(Slot)) return false;
        Slot *grown = static_cast<Slot *>(calloc(static_cast<size_t>(uint64_t{1} << bits), sizeof(Slot)));
        if (!grown) return false;
        if (!slots_) zv_hash_key_init(&key_);
        for (uint64_t i = 0; slots_ && i < (uint64_t{1} << bits_); ++i) {
            if (slots_[i].owner) *probe(grown, bits, slots_[i].owner, slots_[i].word) = slots_[i];
        }
        free(slots_);
        slots_ = grown;
        bits_ = bits;
        return true;
    }

    bool reserve_record() {
        if (num_records_ < record_capacity_) return true;
        if (record_capacity_ > INT32_MAX / 2) return false;
        const int32_t capacity = record_capacity_ < 16 ? 16 : 2 * record_capacity_;
        Runs *grown = static_cast<Runs *>(realloc(records_, sizeof(Runs) * static_cast<size_t>(capacity)));
        if (!grown) return false;
        records_ = grown;
        record_capacity_ = capacity;
        return true;
    }

    // The three runs merged into one ascending, exactly sized list. The
    // words are copied out once, in list order, so that sorting and merging
    // don't reach into the nodes; where the copy can't be had, the list is
    // sorted in place.
    static void shape(const Runs &runs) {
        Node *node = runs.node;
        const int32_t n = node->num_children;
        Node **c = node->children;
        if (runs.rising < n) {
            struct Keyed {
                int32_t word;
                Node *node;
            };
            Keyed *keyed = static_cast<Keyed *>(malloc(sizeof(Keyed) * static_cast<size_t>(n)));
            if (keyed) {
                for (int32_t i = 0; i < n; ++i) keyed[i] = Keyed{c[i]->word, c[i]};
                std::reverse(keyed + runs.rising, keyed + runs.falling);
                std::sort(keyed + runs.falling, keyed + n, [](const Keyed &x, const Keyed &y) { return x.word < y.word; });
                int32_t a = 0, b = runs.rising, d = runs.falling;
                for (int32_t i = 0; i < n; ++i) {
                    int32_t *from = nullptr;
                    if (a < runs.rising) from = &a;
                    if (b < runs.falling && (!from || keyed[b].word < keyed[*from].word)) from = &b;
                    if (d < n && (!from || keyed[d].word < keyed[*from].word)) from = &d;
                    c[i] = keyed[(*from)++].node;
                }
                free(keyed);
            } else {
                std::sort(c, c + n, [](const Node *x, const Node *y) { return x->word < y->word; });
            }
        }
        trim(node, runs.capacity);
    }

    static void sort_in_place(const Runs &runs) {
        Node *node = runs.node;
        if (runs.rising < node->num_children) {
            std::sort(node->children, node->children + node->num_children,
                      [](const Node *a, const Node *b) { return a->word < b->word; });
        }
    }

    Stack<Frame> stack_;
    Slot *slots_ = nullptr;
    int32_t bits_ = 0;
    uint64_t used_ = 0;
    zv_hash_key_t key_ = {0, 1};
    zv_hash_walk_t walk_ = {0, 0};
    Runs *records_ = nullptr;
    int32_t num_records_ = 0;
    int32_t record_capacity_ = 0;
};

// Builds one node and its subtree from a checked structure string, as the
// file loaders do: read() takes the next node's fields and gives its word;
// the node is a new root when parent is NULL, else the child of parent with
// that word, found or inserted in its sorted place; set(node) gives it the
// fields' values, and each node read under it after (a repeated word's
// first node included). Stops when the first node is left; the structure
// cursor then stands after its closing bit.
template <typename Node, typename Read, typename Set>
zv_status_t load_subtree(Node *parent, const void *structure, int32_t *structure_cursor, Node **out, Read &&read,
                         Set &&set) {
    auto make = [](int32_t word) {
        Node *fresh = static_cast<Node *>(calloc(1, sizeof(Node)));
        if (fresh) fresh->word = word;
        return fresh;
    };
    Node *first = nullptr;
    const int32_t word = read();
    if (parent) {
        ZV_TRY(find_or_insert(parent, word, &first));
    } else {
        first = make(word);
        if (!first) return ZV_STATUS_OUT_OF_MEMORY;
    }
    set(first);
    Builder<Node> builder;
    // The first node's frame fits the stack's own room.
    (void)builder.start(first, parent == nullptr);
    // The caller vouches for the string, so the reader is set up mid-walk:
    // the node's opening bit is behind the cursor and a parent is open
    // above it, so that leaving the node ends the walk at depth 1.
    zv_tree_bits_reader_t reader;
    zv_tree_bits_reader_init(&reader, structure, UINT64_MAX >> 3, INT64_MAX);
    reader.position = static_cast<uint64_t>(*structure_cursor);
    reader.entered = 1;
    reader.node = 0;
    reader.depth = 2;
    zv_status_t status = ZV_STATUS_SUCCESS;
    int32_t event;
    while (builder.open() > 0 && (status = zv_tree_bits_next(&reader, &event)) == ZV_STATUS_SUCCESS) {
        if (event == ZV_TREE_BITS_LEAVE) {
            status = builder.close();
            if (status != ZV_STATUS_SUCCESS) break;
            continue;
        }
        Node *child = nullptr;
        status = builder.child(read(), make, &child);
        if (status != ZV_STATUS_SUCCESS) break;
        set(child);
    }
    *structure_cursor = static_cast<int32_t>(reader.position);
    if (status != ZV_STATUS_SUCCESS) {
        // With a parent given, the nodes read stay under it and go with its
        // tree, every list in order.
        if (parent) {
            builder.abandon();
        } else {
            destroy(first);
        }
        return status;
    }
    builder.finish();
    *out = first;
    return ZV_STATUS_SUCCESS;
}

// The stored form shared by the gram and count files: a header, optional
// per-node values, the tree-structure string of n nodes, then n word fields
// of `bits` bits (word id + 1, the root's 0).

// Checks the structure string against the declared n and the bytes given
// (the bounded reader), and every word field: 0 at the root, 1 .. largest
// below it. *depth receives the deepest node's depth.
inline zv_status_t check_stored(const uint8_t *structure, uint64_t structure_bytes, int32_t n,
                                const uint8_t *word_fields, int32_t bits, uint32_t largest, int32_t *depth) {
    zv_tree_bits_reader_t reader;
    zv_tree_bits_reader_init(&reader, structure, structure_bytes, n);
    int64_t deepest = 0;
    int32_t event;
    zv_status_t status;
    while ((status = zv_tree_bits_next(&reader, &event)) == ZV_STATUS_SUCCESS) {
        if (event != ZV_TREE_BITS_ENTER) continue;
        const uint32_t v = zv_bit_field_read_bytes(word_fields, static_cast<uint64_t>(reader.node), bits);
        const bool fits = reader.node == 0 ? v == 0 : (v >= 1 && v <= largest);
        if (!fits) return ZV_STATUS_INVALID_ARGUMENT;
        if (reader.depth - 1 > deepest) deepest = reader.depth - 1;
    }
    if (status != ZV_STATUS_STOP_ITERATION) return status;
    *depth = static_cast<int32_t>(deepest);
    return ZV_STATUS_SUCCESS;
}

// Counts the nodes to store into *n and the largest word below the root
// into *largest (-1 for a lone root). A word outside lowest .. highest can't
// be stored: INVALID_ARGUMENT. Readers take at most 2^30 nodes (their bit
// cursors are 32-bit): OUT_OF_MEMORY for more, as for a walk that can't be had.
template <typename Node>
zv_status_t census(const Node *root, int64_t depth, int32_t lowest, int32_t highest, uint64_t *n, int32_t *largest) {
    uint64_t nodes = 0;
    int32_t top = -1;
    bool stray = false;
    const bool walked = preorder(
        root, depth,
        [&](const Node *node, int64_t level) {
            if (level > 0) {
                if (node->word < lowest || node->word > highest) {
                    stray = true;
                    return -1;
                }
                if (node->word > top) top = node->word;
            }
            nodes += 1;
            return 1;
        },
        [](const Node *) {});
    if (stray) return ZV_STATUS_INVALID_ARGUMENT;
    if (!walked || nodes > INT32_MAX / 2) return ZV_STATUS_OUT_OF_MEMORY;
    *n = nodes;
    *largest = top;
    return ZV_STATUS_SUCCESS;
}

// Writes the stored form of a trie of n nodes (see census) to path in one
// write: header(bytes) fills the first header_bytes, value(node, bytes)
// the node's value_bytes after them in preorder. A file of 2^31 bytes or
// more gives OUT_OF_MEMORY, a failed open, write or close IO_ERROR.
template <typename Node, typename Header, typename Value>
zv_status_t save_stored(const Node *root, int64_t depth, uint64_t n, int32_t bits, uint64_t header_bytes,
                        uint64_t value_bytes, Header &&header, Value &&value, const char *path) {
    const uint64_t values_bytes = value_bytes * n;
    const uint64_t structure_bytes = zv_tree_bits_size_bytes(n);
    const uint64_t word_words = zv_bit_field_size_uint32(n, bits);
    const uint64_t total = header_bytes + values_bytes + structure_bytes + 4 * word_words;
    if (total > INT32_MAX) return ZV_STATUS_OUT_OF_MEMORY;
    uint8_t *out = static_cast<uint8_t *>(calloc(static_cast<size_t>(total), 1));
    if (!out) return ZV_STATUS_OUT_OF_MEMORY;
    header(out);
    uint8_t *values = out + header_bytes;
    zv_tree_bits_writer_t structure;
    zv_tree_bits_writer_init(&structure, values + values_bytes);
    // The block comes from malloc and the fields start at a multiple of 4.
    uint32_t *word_fields = reinterpret_cast<uint32_t *>(values + values_bytes + structure_bytes);
    uint64_t index = 0;
    const bool written = preorder(
        root, depth,
        [&](const Node *node, int64_t) {
            value(node, values + value_bytes * index);
            zv_bit_field_write(word_fields, index, bits, static_cast<uint32_t>(node->word + 1));
            zv_tree_bits_writer_enter(&structure);
            index += 1;
            return 1;
        },
        [&](const Node *) { zv_tree_bits_writer_leave(&structure); });
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (uint64_t i = 0; i < word_words; ++i) word_fields[i] = __builtin_bswap32(word_fields[i]);
#endif
    const zv_status_t status = written ? zv_file_save(path, static_cast<int32_t>(total), out) : ZV_STATUS_OUT_OF_MEMORY;
    free(out);
    return status;
}

}  // namespace zv_trie

#endif
