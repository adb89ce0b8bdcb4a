#include "encoder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One open list or property-list map. Nesting is walked on this heap stack instead of the
// scheduler's native stack, so a term nested a million levels deep costs memory, not a crash.
struct frame {
    ERL_NIF_TERM rest;   // cells not yet taken: list elements, or map pairs
    ERL_NIF_TERM value;  // map: the value of the pair whose key is being encoded
    int index;           // list: position of the element being encoded
    bool is_map;
    bool in_key;         // map: the key of the current pair is being encoded
    bool key_failed;     // map: the key failed; the value is still encoded
};

class frame_stack {
public:
    frame_stack() = default;
    frame_stack(const frame_stack&) = delete;
    frame_stack& operator=(const frame_stack&) = delete;
    ~frame_stack() {
        if (base_ != inline_) std::free(base_);
    }

    [[nodiscard]] bool empty() const { return size_ == 0; }
    frame& top() { return base_[size_ - 1]; }
    void pop() { --size_; }

    [[nodiscard]] bool push(const frame& f) {
        if (size_ == cap_ && !grow()) return false;
        base_[size_++] = f;
        return true;
    }

private:
    [[nodiscard]] bool grow() {
        std::size_t cap = cap_ * 2;
        auto* mem = static_cast<frame*>(std::malloc(cap * sizeof(frame)));
        if (mem == nullptr) return false;
        std::memcpy(mem, base_, size_ * sizeof(frame));
        if (base_ != inline_) std::free(base_);
        base_ = mem;
        cap_ = cap;
        return true;
    }

    frame inline_[64];
    frame* base_ = inline_;
    std::size_t size_ = 0;
    std::size_t cap_ = 64;
};

enum class step { done, failed, opened };

// The only atoms with an encoding are nil, true and false; anything longer cannot match,
// so the text is read into a small local buffer and no heap copy is needed.
step pack_atom(msgpack_packer* pk, ErlNifEnv* env, ERL_NIF_TERM term) {
    unsigned len = 0;
    if (!enif_get_atom_length(env, term, &len, ERL_NIF_LATIN1) || len > 5) return step::failed;
    char text[8];
    if (enif_get_atom(env, term, text, len + 1, ERL_NIF_LATIN1) == 0) return step::failed;
    if (std::strcmp(text, "nil") == 0) {
        msgpack_pack_nil(pk);
    } else if (std::strcmp(text, "true") == 0) {
        msgpack_pack_true(pk);
    } else if (std::strcmp(text, "false") == 0) {
        msgpack_pack_false(pk);
    } else {
        return step::failed;
    }
    return step::done;
}

step pack_binary(msgpack_packer* pk, ErlNifEnv* env, ERL_NIF_TERM term) {
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, term, &bin)) return step::failed;
    // The raw 32 header carries 32 bits of length: a longer binary has no encoding at all,
    // and a truncated header would corrupt everything after it.
    if (bin.size > UINT32_MAX) return step::failed;
    msgpack_pack_v4raw(pk, bin.size);
    msgpack_pack_v4raw_body(pk, bin.data, bin.size);
    return step::done;
}

step pack_number(msgpack_packer* pk, ErlNifEnv* env, ERL_NIF_TERM term) {
    double d;
    if (enif_get_double(env, term, &d)) {
        msgpack_pack_double(pk, d);
        return step::done;
    }
    long i;
    if (!enif_get_long(env, term, &i)) return step::failed;
    msgpack_pack_int64(pk, static_cast<int64_t>(i));
    return step::done;
}

step open_list(msgpack_packer* pk, ErlNifEnv* env, ERL_NIF_TERM term, frame_stack& stack) {
    unsigned n = 0;
    if (!enif_get_list_length(env, term, &n)) return step::failed;
    msgpack_pack_array(pk, n);
    if (!stack.push(frame{term, 0, -1, false, false, false})) return step::failed;
    return step::opened;
}

step open_map(msgpack_packer* pk, ErlNifEnv* env, ERL_NIF_TERM term, frame_stack& stack) {
    int arity = 0;
    const ERL_NIF_TERM* elems = nullptr;
    if (!enif_get_tuple(env, term, &arity, &elems) || arity != 1) return step::failed;
    unsigned n = 0;
    if (!enif_get_list_length(env, elems[0], &n)) n = 0;
    msgpack_pack_map(pk, n);
    // An element that is not a proper list encodes as the empty map and is not looked into.
    if (n == 0) return step::done;
    if (!stack.push(frame{elems[0], 0, 0, true, false, false})) return step::failed;
    return step::opened;
}

// Encodes a scalar, or writes a container's header and opens its frame.
step pack_one(msgpack_packer* pk, ErlNifEnv* env, ERL_NIF_TERM term, frame_stack& stack) {
    if (enif_is_atom(env, term)) return pack_atom(pk, env, term);
    if (enif_is_binary(env, term)) return pack_binary(pk, env, term);
    if (enif_is_number(env, term)) return pack_number(pk, env, term);
    if (enif_is_empty_list(env, term)) {
        msgpack_pack_array(pk, 0);
        return step::done;
    }
    if (enif_is_list(env, term)) return open_list(pk, env, term, stack);
    if (enif_is_tuple(env, term)) return open_map(pk, env, term, stack);
    return step::failed;
}

}  // namespace

bool msgpack_pack_erl_nif_term(msgpack_packer* pk, ErlNifEnv* env, ERL_NIF_TERM term) {
    frame_stack stack;
    ERL_NIF_TERM next = term;
    for (;;) {
        step s = pack_one(pk, env, next, stack);
        bool ok = s != step::failed;
        // Hand the outcome up through the open containers until one of them has another
        // term to encode. A failing element makes every enclosing list print its line,
        // innermost first; a failing key still lets its value be encoded.
        for (;;) {
            if (stack.empty()) return ok;
            frame& f = stack.top();
            ERL_NIF_TERM head, tail;
            if (!f.is_map) {
                if (!ok) {
                    std::printf("bad %d %d\n", 103, f.index);
                    stack.pop();
                    continue;
                }
                if (!enif_get_list_cell(env, f.rest, &head, &tail)) {
                    stack.pop();
                    continue;
                }
                ++f.index;
                f.rest = tail;
                next = head;
                break;
            }
            if (f.in_key) {
                f.key_failed = !ok;
                f.in_key = false;
                next = f.value;
                break;
            }
            if (!ok || f.key_failed) {
                ok = false;
                stack.pop();
                continue;
            }
            if (!enif_get_list_cell(env, f.rest, &head, &tail)) {
                stack.pop();
                continue;
            }
            int arity = 0;
            const ERL_NIF_TERM* pair = nullptr;
            if (!enif_get_tuple(env, head, &arity, &pair) || arity != 2) {
                ok = false;
                stack.pop();
                continue;
            }
            f.rest = tail;
            f.value = pair[1];
            f.in_key = true;
            next = pair[0];
            break;
        }
    }
}
