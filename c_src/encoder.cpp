#include "encoder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scratch.hpp"
#include "terms.hpp"

namespace {

// ---- wire forms -----------------------------------------------------------------------

inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline void put_be64(std::uint8_t* p, std::uint64_t v) {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

inline void put_byte(pack_buffer* out, std::uint8_t b) {
    std::uint8_t* p = out->reserve(1);
    if (p == nullptr) return;
    *p = b;
    out->size += 1;
}

// The header of a container or raw: the fix form's base byte, then the 16- and 32-bit codes.
inline void put_header(pack_buffer* out, std::uint8_t fix, std::uint32_t fix_max, std::uint8_t c16,
                       std::uint8_t c32, std::size_t n) {
    std::uint8_t* p = out->reserve(5);
    if (p == nullptr) return;
    if (n <= fix_max) {
        p[0] = static_cast<std::uint8_t>(fix | n);
        out->size += 1;
    } else if (n <= 0xffff) {
        p[0] = c16;
        put_be16(p + 1, static_cast<std::uint16_t>(n));
        out->size += 3;
    } else {
        p[0] = c32;
        put_be32(p + 1, static_cast<std::uint32_t>(n));
        out->size += 5;
    }
}

inline void put_array_header(pack_buffer* out, std::size_t n) { put_header(out, 0x90, 15, 0xdc, 0xdd, n); }
inline void put_map_header(pack_buffer* out, std::size_t n) { put_header(out, 0x80, 15, 0xde, 0xdf, n); }

// The shortest form for the integer's sign.
inline void put_int(pack_buffer* out, std::int64_t i) {
    std::uint8_t* p = out->reserve(9);
    if (p == nullptr) return;
    if (i >= -32 && i <= 127) {
        p[0] = static_cast<std::uint8_t>(i);
        out->size += 1;
    } else if (i > 0) {
        const auto u = static_cast<std::uint64_t>(i);
        if (u <= 0xff) {
            p[0] = 0xcc;
            p[1] = static_cast<std::uint8_t>(u);
            out->size += 2;
        } else if (u <= 0xffff) {
            p[0] = 0xcd;
            put_be16(p + 1, static_cast<std::uint16_t>(u));
            out->size += 3;
        } else if (u <= 0xffffffffu) {
            p[0] = 0xce;
            put_be32(p + 1, static_cast<std::uint32_t>(u));
            out->size += 5;
        } else {
            p[0] = 0xcf;
            put_be64(p + 1, u);
            out->size += 9;
        }
    } else {
        const auto u = static_cast<std::uint64_t>(i);
        if (i >= -128) {
            p[0] = 0xd0;
            p[1] = static_cast<std::uint8_t>(u);
            out->size += 2;
        } else if (i >= -32768) {
            p[0] = 0xd1;
            put_be16(p + 1, static_cast<std::uint16_t>(u));
            out->size += 3;
        } else if (i >= INT32_MIN) {
            p[0] = 0xd2;
            put_be32(p + 1, static_cast<std::uint32_t>(u));
            out->size += 5;
        } else {
            p[0] = 0xd3;
            put_be64(p + 1, u);
            out->size += 9;
        }
    }
}

inline void put_double(pack_buffer* out, double d) {
    std::uint8_t* p = out->reserve(9);
    if (p == nullptr) return;
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    p[0] = 0xcb;
    put_be64(p + 1, bits);
    out->size += 9;
}

// ---- the walk -------------------------------------------------------------------------

// One open list or property-list map. Nesting is walked on this heap stack instead of the
// scheduler's native stack, so a term nested a million levels deep costs memory, not a crash.
// The kind the last terms at one place had (a list's elements, a map's keys or its values).
// Once two in a row agree, the next is first tried with that kind's own read, which also
// checks the kind; only if it fails is the term classified.
struct guess {
    ErlNifTermType type = ERL_NIF_TERM_TYPE__MISSING_DEFAULT_CASE__READ_THE_MANUAL;
    bool steady = false;
};

struct frame {
    guess g[2];          // list: g[0] for the elements; map: g[0] keys, g[1] values
    ERL_NIF_TERM rest;   // cells not yet taken: list elements, or map pairs
    ERL_NIF_TERM value;  // map: the value of the pair whose key is being encoded
    unsigned count;      // elements, or pairs
    int index;           // position of the element or pair being encoded
    bool is_map;
    bool in_key;      // map: the key of the current pair is being encoded
    bool key_failed;  // map: the key failed; the value is still encoded
};

class frame_stack {
public:
    [[nodiscard]] bool empty() const { return frames_.size() == 0; }
    [[nodiscard]] std::size_t depth() const { return frames_.size(); }
    [[nodiscard]] const frame& at(std::size_t i) const { return *frames_.at(i); }
    frame& top() { return *frames_.at(frames_.size() - 1); }
    void pop() { frames_.close(frames_.size() - 1); }

    [[nodiscard]] bool push(const frame& f) {
        const std::size_t i = frames_.open(1);
        if (i == SIZE_MAX) return false;
        *frames_.at(i) = f;
        return true;
    }

private:
    scratch_stack<frame, 64> frames_;
};

// The share of the term written so far, from the positions in the outermost few open
// containers: each level refines the element its parent is in.
double progress(const frame_stack& stack) {
    double done = 0.0;
    double scale = 1.0;
    const std::size_t levels = stack.depth() < 4 ? stack.depth() : 4;
    for (std::size_t l = 0; l < levels; ++l) {
        const frame& f = stack.at(l);
        if (f.count == 0 || f.index < 0) break;
        done += scale * f.index / f.count;
        scale /= f.count;
    }
    return done;
}

}  // namespace

// ---- output buffer ------------------------------------------------------------------

std::uint8_t* pack_buffer::reserve_slow(std::size_t n) {
    if (failed) return nullptr;
    if (n > limit - size) {
        failed = true;
        room = size;
        return nullptr;
    }
    const std::size_t want = size + n;
    const std::size_t cap = in_binary ? bin.size : 0;
    std::size_t grown;
    const double done = walk != nullptr ? progress(*static_cast<const frame_stack*>(walk)) : 0.0;
    if (done >= 1.0 / 64) {
        // Far enough into the term to judge its final size from the share already written:
        // go there at once, with a little to spare, and at least by a quarter.
        const double estimate = static_cast<double>(size) / done;
        grown =
            estimate >= static_cast<double>(SIZE_MAX / 2) ? SIZE_MAX / 2 : static_cast<std::size_t>(estimate);
        grown += grown / 16;
        if (grown < cap + cap / 4) grown = cap + cap / 4;
    } else {
        // Doubling keeps the copies of a growing encoding to about its own size in all.
        grown = cap < 4096 ? 4096 : (cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2);
    }
    if (grown < want) grown = want;
    if (grown > limit) grown = limit;
    bool ok;
    if (in_binary) {
        ok = enif_realloc_binary(&bin, grown) != 0;
    } else {
        ok = enif_alloc_binary(grown, &bin) != 0;
        if (ok) {
            if (size != 0) std::memcpy(bin.data, inline_bytes, size);
            in_binary = true;
        }
    }
    if (!ok) {
        failed = true;
        room = size;
        return nullptr;
    }
    data = bin.data;
    room = grown;
    return data + size;
}

bool pack_buffer::finish(ErlNifEnv* env, ERL_NIF_TERM* out) {
    if (failed) return false;
    if (!in_binary) {
        // A short encoding goes into a binary made for it.
        return quillon_binary(env, size, inline_bytes, out);
    }
    if (bin.size != size && !enif_realloc_binary(&bin, size)) return false;
    *out = enif_make_binary(env, &bin);
    in_binary = false;  // the runtime owns it now
    return true;
}

namespace {

enum class step { done, failed, opened };

// An atom that is not one of the three terms may still read as one of their texts up to a
// NUL (the atom 'nil\0x'), and then encodes like it. Anything longer cannot match, so the
// text is read into a small local buffer.
step pack_other_atom(pack_buffer* out, ErlNifEnv* env, ERL_NIF_TERM term) {
    unsigned len = 0;
    if (!enif_get_atom_length(env, term, &len, ERL_NIF_LATIN1) || len > 5) return step::failed;
    char text[8];
    if (enif_get_atom(env, term, text, len + 1, ERL_NIF_LATIN1) == 0) return step::failed;
    if (std::strcmp(text, "nil") == 0) {
        put_byte(out, 0xc0);
    } else if (std::strcmp(text, "true") == 0) {
        put_byte(out, 0xc3);
    } else if (std::strcmp(text, "false") == 0) {
        put_byte(out, 0xc2);
    } else {
        return step::failed;
    }
    return step::done;
}

step put_binary(pack_buffer* out, const ErlNifBinary& bin) {
    // The raw 32 header carries 32 bits of length: a longer binary has no encoding at all,
    // and a truncated header would corrupt everything after it.
    if (bin.size > UINT32_MAX) return step::failed;
    std::uint8_t* p = out->reserve(5 + bin.size);
    if (p == nullptr) return step::done;
    std::size_t h;
    if (bin.size <= 31) {
        p[0] = static_cast<std::uint8_t>(0xa0 | bin.size);
        h = 1;
    } else if (bin.size <= 0xffff) {
        p[0] = 0xda;
        put_be16(p + 1, static_cast<std::uint16_t>(bin.size));
        h = 3;
    } else {
        p[0] = 0xdb;
        put_be32(p + 1, static_cast<std::uint32_t>(bin.size));
        h = 5;
    }
    if (bin.size != 0) std::memcpy(p + h, bin.data, bin.size);
    out->size += h + bin.size;
    return step::done;
}

// The binaries already read in this call, by term: the same binary term met again (map
// keys shared between records, say) is written without asking the runtime for its bytes
// once more. Terms are immutable and the argument keeps them alive for the whole call.
// Direct-mapped; a slot is in use when its bit in `used` is set.
struct binary_memo {
    struct slot {
        ERL_NIF_TERM term;
        const unsigned char* data;
        std::size_t size;
    };
    static constexpr std::size_t slots = 64;
    std::uint64_t used = 0;
    slot seen[slots];  // read only where `used` says it was written: not cleared

    // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): seen, see above
    binary_memo() = default;
    binary_memo(const binary_memo&) = delete;
    binary_memo& operator=(const binary_memo&) = delete;

    static std::size_t index(ERL_NIF_TERM t) { return ((t >> 3) ^ (t >> 11)) & (slots - 1); }

    // The bytes of `term` if it is a binary, false otherwise; remembered for the next time.
    bool read(ErlNifEnv* env, ERL_NIF_TERM term, ErlNifBinary* bin) {
        const std::size_t i = index(term);
        const std::uint64_t bit = std::uint64_t{1} << i;
        if ((used & bit) != 0 && seen[i].term == term) {
            bin->data = const_cast<unsigned char*>(seen[i].data);
            bin->size = seen[i].size;
            return true;
        }
        // False for a bitstring whose length is not a whole number of bytes.
        if (!enif_inspect_binary(env, term, bin)) return false;
        seen[i] = slot{term, bin->data, bin->size};
        used |= bit;
        return true;
    }
};

step pack_binary(pack_buffer* out, ErlNifEnv* env, ERL_NIF_TERM term, binary_memo& memo) {
    ErlNifBinary bin;
    if (!memo.read(env, term, &bin)) return step::failed;
    return put_binary(out, bin);
}

// A list of integers 0..255 (an Erlang string, for one) is read in one call and written
// byte by byte: 0..127 as positive fixnums, 128..255 as uint 8.
bool pack_byte_list(pack_buffer* out, ErlNifEnv* env, ERL_NIF_TERM term, unsigned n) {
    char local[1024];
    char* chars = local;
    char* heap = nullptr;
    if (n >= sizeof local) {
        heap = static_cast<char*>(std::malloc(std::size_t{n} + 1));
        if (heap == nullptr) return false;
        chars = heap;
    }
    struct releaser {
        char* p;
        ~releaser() { std::free(p); }
    } release{heap};
    if (enif_get_string(env, term, chars, n + 1, ERL_NIF_LATIN1) != static_cast<int>(n + 1)) return false;
    std::size_t high = 0;
    for (unsigned i = 0; i < n; ++i) high += static_cast<unsigned char>(chars[i]) >> 7;
    put_array_header(out, n);
    std::uint8_t* p = out->reserve(n + high);
    if (p == nullptr) return true;
    for (unsigned i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint8_t>(chars[i]);
        if (c > 0x7f) *p++ = 0xcc;
        *p++ = c;
    }
    out->size += n + high;
    return true;
}

step open_list(pack_buffer* out, ErlNifEnv* env, ERL_NIF_TERM term, frame_stack& stack, std::size_t& terms) {
    unsigned n = 0;
    if (!enif_get_list_length(env, term, &n)) return step::failed;
    if (n >= 4 && pack_byte_list(out, env, term, n)) {
        terms += n;
        return step::done;
    }
    put_array_header(out, n);
    if (n == 0) return step::done;
    if (!stack.push(frame{{}, term, 0, n, -1, false, false, false})) return step::failed;
    return step::opened;
}

step open_map_of(pack_buffer* out, ErlNifEnv* env, int arity, const ERL_NIF_TERM* elems, frame_stack& stack) {
    if (arity != 1) return step::failed;
    unsigned n = 0;
    if (!enif_get_list_length(env, elems[0], &n)) n = 0;
    put_map_header(out, n);
    // An element that is not a proper list encodes as the empty map and is not looked into.
    if (n == 0) return step::done;
    if (!stack.push(frame{{}, elems[0], 0, n, -1, true, false, false})) return step::failed;
    return step::opened;
}

step open_map(pack_buffer* out, ErlNifEnv* env, ERL_NIF_TERM term, frame_stack& stack) {
    int arity = 0;
    const ERL_NIF_TERM* elems = nullptr;
    if (!enif_get_tuple(env, term, &arity, &elems)) return step::failed;
    return open_map_of(out, env, arity, elems, stack);
}

// Encodes a scalar, or writes a container's header and opens its frame. The three atoms
// are compared as terms; a steady guess is tried next; otherwise one call to the runtime
// classifies the term. `g` is not touched once a frame may have been pushed.
inline step pack_one(pack_buffer* out, ErlNifEnv* env, ERL_NIF_TERM term, frame_stack& stack,
                     const quillon_atoms& a, std::size_t& terms, guess* g, binary_memo& memo) {
    if (term == a.nil) {
        put_byte(out, 0xc0);
        return step::done;
    }
    if (term == a.true_) {
        put_byte(out, 0xc3);
        return step::done;
    }
    if (term == a.false_) {
        put_byte(out, 0xc2);
        return step::done;
    }
    if (g->steady) {
        switch (g->type) {
        case ERL_NIF_TERM_TYPE_INTEGER: {
            ErlNifSInt64 i;
            if (enif_get_int64(env, term, &i)) {
                put_int(out, i);
                return step::done;
            }
            break;
        }
        case ERL_NIF_TERM_TYPE_FLOAT: {
            double d;
            if (enif_get_double(env, term, &d)) {
                put_double(out, d);
                return step::done;
            }
            break;
        }
        case ERL_NIF_TERM_TYPE_BITSTRING: {
            ErlNifBinary bin;
            if (memo.read(env, term, &bin)) return put_binary(out, bin);
            break;
        }
        case ERL_NIF_TERM_TYPE_TUPLE: {
            int arity = 0;
            const ERL_NIF_TERM* elems = nullptr;
            if (enif_get_tuple(env, term, &arity, &elems)) return open_map_of(out, env, arity, elems, stack);
            break;
        }
        default:
            break;
        }
    }
    const ErlNifTermType type = enif_term_type(env, term);
    g->steady = type == g->type;
    g->type = type;
    switch (type) {
    case ERL_NIF_TERM_TYPE_ATOM:
        return pack_other_atom(out, env, term);
    case ERL_NIF_TERM_TYPE_INTEGER: {
        ErlNifSInt64 i;
        // Fails for integers outside the signed 64-bit range.
        if (!enif_get_int64(env, term, &i)) return step::failed;
        put_int(out, i);
        return step::done;
    }
    case ERL_NIF_TERM_TYPE_FLOAT: {
        double d;
        if (!enif_get_double(env, term, &d)) return step::failed;
        put_double(out, d);
        return step::done;
    }
    case ERL_NIF_TERM_TYPE_BITSTRING:
        return pack_binary(out, env, term, memo);
    case ERL_NIF_TERM_TYPE_LIST:
        return open_list(out, env, term, stack, terms);
    case ERL_NIF_TERM_TYPE_TUPLE:
        return open_map(out, env, term, stack);
    default:
        return step::failed;
    }
}

// Tells the scheduler how much of a timeslice the call took: about 1% for every 256 terms
// or 64 KiB of output. The call still runs to completion.
void report_work(ErlNifEnv* env, std::size_t terms, std::size_t bytes) {
    const std::size_t percent = terms / 256 + bytes / 65536;
    if (percent != 0) enif_consume_timeslice(env, percent > 100 ? 100 : static_cast<int>(percent));
}

}  // namespace

bool msgpack_pack_erl_nif_term(pack_buffer* out, ErlNifEnv* env, ERL_NIF_TERM term) {
    const quillon_atoms& a = quillon_value_atoms(env);
    frame_stack stack;
    out->walk = &stack;
    struct unhook {
        pack_buffer* out;
        ~unhook() { out->walk = nullptr; }
    } unhook_on_return{out};
    ERL_NIF_TERM next = term;
    guess root;
    guess* g = &root;
    binary_memo memo;
    std::size_t terms = 0;
    for (;;) {
        ++terms;
        step s = pack_one(out, env, next, stack, a, terms, g, memo);
        bool ok = s != step::failed;
        // Hand the outcome up through the open containers until one of them has another
        // term to encode. A failing element makes every enclosing list print its line,
        // innermost first; a failing key still lets its value be encoded.
        for (;;) {
            if (stack.empty()) {
                report_work(env, terms, out->size);
                return ok;
            }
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
                g = &f.g[0];
                break;
            }
            if (f.in_key) {
                f.key_failed = !ok;
                f.in_key = false;
                next = f.value;
                g = &f.g[1];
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
            ++f.index;
            f.rest = tail;
            f.value = pair[1];
            f.in_key = true;
            next = pair[0];
            g = &f.g[0];
            break;
        }
    }
}
