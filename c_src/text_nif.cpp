// The native half of module quillon_text, the command-line tool's Erlang term text: the text
// of decoded terms, written straight to a file descriptor, and runs of a binary's bytes read
// from text. Making that text in Erlang took several times
// Python's time for the same values (a 20 MB binary, millions of integers), most of it in
// building and collecting the pieces; here a term is walked once into a block of bytes that
// goes out whenever it is full, so the text of a value is never held whole.
//
// The text is the one the tool has always printed: lists element by element, tuples and maps
// with their elements, binaries as strings when their bytes are printable (with /utf8 when
// some are beyond ASCII) and as bytes otherwise, floats as float_to_binary(F, [short]) writes
// them, integers in decimal, atoms by name. Each term is followed by ".\n".
//
// The call runs on a dirty I/O scheduler: a pipe whose reader is slow blocks the write, and
// the tool's VM must not have a normal scheduler stuck in it.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

#include <erl_nif.h>

namespace {

constexpr size_t block_size = 65536;

// The bytes waiting to go out, and the first write error met (0 while none).
struct out_block {
    int fd = -1;
    size_t used = 0;
    int error = 0;
    char bytes[block_size];
};

void flush(out_block& out) {
    size_t done = 0;
    while (out.error == 0 && done < out.used) {
        ssize_t n = write(out.fd, out.bytes + done, out.used - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            out.error = errno;
        }
    }
    out.used = 0;
}

void put_slow(out_block& out, const char* data, size_t size) {
    while (size > 0) {
        if (out.used == block_size) flush(out);
        size_t room = block_size - out.used;
        size_t n = size < room ? size : room;
        std::memcpy(out.bytes + out.used, data, n);
        out.used += n;
        data += n;
        size -= n;
    }
}

inline void put(out_block& out, const char* data, size_t size) {
    if (block_size - out.used >= size) {
        std::memcpy(out.bytes + out.used, data, size);
        out.used += size;
    } else {
        put_slow(out, data, size);
    }
}

// A literal: its size is known here, so the copy is a few moves.
template <size_t N>
inline void put(out_block& out, const char (&text)[N]) {
    put(out, text, N - 1);
}

inline void put(out_block& out, char c) {
    if (out.used == block_size) flush(out);
    out.bytes[out.used++] = c;
}

template <typename Int>
void put_int(out_block& out, Int value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(out, digits, static_cast<size_t>(end - digits));
}

// ",B" for every byte B, made once: a binary that is not text is written a byte at a time.
struct byte_texts {
    char text[256][4];
    unsigned char size[256];
    byte_texts() {
        for (unsigned b = 0; b < 256; ++b) {
            char* end = std::to_chars(text[b] + 1, text[b] + 4, b).ptr;
            text[b][0] = ',';
            size[b] = static_cast<unsigned char>(end - text[b]);
        }
    }
};

const byte_texts comma_bytes;

void put_comma_byte(out_block& out, unsigned char b) {
    size_t n = comma_bytes.size[b];
    if (block_size - out.used < n) flush(out);
    std::memcpy(out.bytes + out.used, comma_bytes.text[b], n);
    out.used += n;
}

// As float_to_binary(F, [short]): the shortest digits that read back as F, in plain decimal
// notation when that is no longer than the scientific one and |F| < 2^53 (so the integer part
// is exact), else as D.DDDeE; either way with at least one digit after the point.
void put_float(out_block& out, double value) {
    char sci[40];
    auto end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    *end = '\0';
    const char* p = sci;
    bool negative = *p == '-';
    if (negative) ++p;
    char digits[24];
    int n = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exponent = static_cast<int>(std::strtol(p + 1, nullptr, 10));
    if (negative) put(out, '-');
    char exp_text[8];
    int exp_len =
        static_cast<int>(std::to_chars(exp_text, exp_text + sizeof exp_text, exponent).ptr - exp_text);
    int sci_len = (n == 1 ? 3 : n + 1) + 1 + exp_len;
    int fixed_len = exponent >= 0 ? (exponent + 1 >= n ? exponent + 3 : n + 1) : n + 1 - exponent;
    if (fixed_len <= sci_len && std::fabs(value) < 9007199254740992.0) {
        if (exponent >= 0) {
            int whole = exponent + 1;
            for (int i = 0; i < whole; ++i) put(out, i < n ? digits[i] : '0');
            put(out, '.');
            if (whole >= n) {
                put(out, '0');
            } else {
                put(out, digits + whole, static_cast<size_t>(n - whole));
            }
        } else {
            put(out, "0.");
            for (int i = 0; i < -exponent - 1; ++i) put(out, '0');
            put(out, digits, static_cast<size_t>(n));
        }
    } else {
        put(out, digits[0]);
        put(out, '.');
        if (n == 1) {
            put(out, '0');
        } else {
            put(out, digits + 1, static_cast<size_t>(n - 1));
        }
        put(out, 'e');
        put(out, exp_text, static_cast<size_t>(exp_len));
    }
}

// The length of the UTF-8 character at p (at most left bytes) when it is one that Erlang's
// <<C/utf8>> accepts and C >= 160, else 0.
size_t printable_char(const unsigned char* p, size_t left) {
    unsigned c = p[0];
    auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return 0;
        unsigned cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
        return cp >= 160 ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        unsigned cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        unsigned cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

enum class printable_kind { ascii, utf8, none };

printable_kind printable(const unsigned char* p, size_t size) {
    printable_kind kind = printable_kind::ascii;
    size_t i = 0;
    while (i < size) {
        unsigned c = p[i];
        if ((c >= 32 && c <= 126) || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (size_t len = printable_char(p + i, size - i)) {
            kind = printable_kind::utf8;
            i += len;
        } else {
            return printable_kind::none;
        }
    }
    return kind;
}

void put_escaped(out_block& out, const unsigned char* p, size_t size) {
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        const char* escape = nullptr;
        switch (p[i]) {
        case '"':
            escape = "\\\"";
            break;
        case '\\':
            escape = "\\\\";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        default:
            continue;
        }
        put(out, reinterpret_cast<const char*>(p + start), i - start);
        put(out, escape, 2);
        start = i + 1;
    }
    put(out, reinterpret_cast<const char*>(p + start), size - start);
}

// Bytes that stand for themselves between the quotes of a string: printable ASCII but for
// the quote and the backslash. Most decoded text is all of these.
struct plain_bytes {
    bool plain[256] = {};
    plain_bytes() {
        for (unsigned b = 32; b <= 126; ++b) plain[b] = b != '"' && b != '\\';
    }
};

const plain_bytes plain_text;

bool all_plain(const unsigned char* p, size_t size) {
    bool plain = true;
    for (size_t i = 0; i < size; ++i) plain &= plain_text.plain[p[i]];
    return plain;
}

void put_binary(out_block& out, const ErlNifBinary& bin) {
    const unsigned char* p = bin.data;
    size_t size = bin.size;
    if (size == 0) {
        put(out, "<<>>");
        return;
    }
    if (size <= 256 && all_plain(p, size)) {
        if (block_size - out.used < size + 6) flush(out);
        char* at = out.bytes + out.used;
        at[0] = '<';
        at[1] = '<';
        at[2] = '"';
        std::memcpy(at + 3, p, size);
        at[size + 3] = '"';
        at[size + 4] = '>';
        at[size + 5] = '>';
        out.used += size + 6;
        return;
    }
    switch (printable(p, size)) {
    case printable_kind::ascii:
        put(out, "<<\"");
        put_escaped(out, p, size);
        put(out, "\">>");
        break;
    case printable_kind::utf8:
        put(out, "<<\"");
        put_escaped(out, p, size);
        put(out, "\"/utf8>>");
        break;
    case printable_kind::none:
        put(out, "<<");
        put_int(out, p[0]);
        for (size_t i = 1; i < size; ++i) put_comma_byte(out, p[i]);
        put(out, ">>");
        break;
    }
}

// atom_to_binary/1 gives UTF-8; the runtime hands out an atom's name in Latin-1.
bool put_atom(ErlNifEnv* env, out_block& out, ERL_NIF_TERM atom) {
    char name[256];  // an atom has at most 255 characters
    int len = enif_get_atom(env, atom, name, sizeof name, ERL_NIF_LATIN1);
    if (len <= 0) return false;
    --len;  // the count includes the terminating zero
    bool ascii = true;
    for (int i = 0; i < len; ++i) ascii = ascii && static_cast<unsigned char>(name[i]) < 0x80;
    if (ascii) {
        put(out, name, static_cast<size_t>(len));
        return true;
    }
    for (int i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            put(out, static_cast<char>(c));
        } else {
            put(out, static_cast<char>(0xC0 | (c >> 6)));
            put(out, static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// An open container of the walk: what is left of it, and what closes it.
// A map's iterator is the last of the stack's iterators (kept apart, so that the frames stay
// small: one is pushed for every container written).
struct frame {
    enum kind_t : unsigned char { list, tuple, map } kind;
    bool backwards;  // map: its iterator goes from the last pair to the first
    int arity;
    int next;                   // tuple: the next element; map: 0 before the value, 1 after
    ERL_NIF_TERM rest;          // list: the cells not yet written
    const ERL_NIF_TERM* elems;  // tuple: its elements
};

// The pairs of a map go out in maps:to_list/1 order: the runtime's iterator gives a map of up
// to 32 keys (kept as a sorted array) in that order, and a larger one (a hash trie) in the
// reverse of it.
constexpr size_t flat_map_keys = 32;

// The walk keeps its open containers on a heap stack, so a deep term cannot overflow the
// native one; map iterators are released whatever the way out.
struct walk_stack {
    ErlNifEnv* env;
    std::vector<frame> frames;
    std::vector<ErlNifMapIterator> iters;
    ~walk_stack() {
        for (auto& iter : iters) enif_map_iterator_destroy(env, &iter);
    }
};

// Writes the text of term; false (with *culprit) for a term that no decode gives. The stack
// is the caller's, empty, so that one serves every term of a call; after a false it may
// hold open containers, released with it.
bool put_term(ErlNifEnv* env, out_block& out, ERL_NIF_TERM term, walk_stack& stack, ERL_NIF_TERM* culprit) {
    ERL_NIF_TERM t = term;
    for (;;) {
        // Write t: a scalar at once, a container by opening it.
        bool have = true;
        while (have) {
            have = false;
            switch (enif_term_type(env, t)) {
            case ERL_NIF_TERM_TYPE_BITSTRING: {
                ErlNifBinary bin;
                if (!enif_inspect_binary(env, t, &bin)) return *culprit = t, false;
                put_binary(out, bin);
                break;
            }
            case ERL_NIF_TERM_TYPE_INTEGER: {
                ErlNifSInt64 i64;
                ErlNifUInt64 u64;
                if (enif_get_int64(env, t, &i64)) {
                    put_int(out, i64);
                } else if (enif_get_uint64(env, t, &u64)) {
                    put_int(out, u64);
                } else {
                    return *culprit = t, false;
                }
                break;
            }
            case ERL_NIF_TERM_TYPE_FLOAT: {
                double d;
                if (!enif_get_double(env, t, &d)) return *culprit = t, false;
                put_float(out, d);
                break;
            }
            case ERL_NIF_TERM_TYPE_ATOM:
                if (!put_atom(env, out, t)) return *culprit = t, false;
                break;
            case ERL_NIF_TERM_TYPE_LIST: {
                ERL_NIF_TERM head, tail;
                if (!enif_get_list_cell(env, t, &head, &tail)) {
                    put(out, "[]");
                } else {
                    put(out, '[');
                    stack.frames.push_back(frame{frame::list, false, 0, 0, tail, nullptr});
                    t = head;
                    have = true;
                }
                break;
            }
            case ERL_NIF_TERM_TYPE_TUPLE: {
                const ERL_NIF_TERM* elems;
                int arity;
                if (!enif_get_tuple(env, t, &arity, &elems)) return *culprit = t, false;
                if (arity == 0) {
                    put(out, "{}");
                } else {
                    put(out, '{');
                    stack.frames.push_back(frame{frame::tuple, false, arity, 1, 0, elems});
                    t = elems[0];
                    have = true;
                }
                break;
            }
            case ERL_NIF_TERM_TYPE_MAP: {
                size_t size;
                if (!enif_get_map_size(env, t, &size)) return *culprit = t, false;
                if (size == 0) {
                    put(out, "#{}");
                    break;
                }
                put(out, "#{");
                bool backwards = size > flat_map_keys;
                ErlNifMapIterator iter;
                if (!enif_map_iterator_create(
                        env, t, &iter, backwards ? ERL_NIF_MAP_ITERATOR_LAST : ERL_NIF_MAP_ITERATOR_FIRST)) {
                    return *culprit = t, false;
                }
                stack.iters.push_back(iter);
                stack.frames.push_back(frame{frame::map, backwards, 0, 0, 0, nullptr});
                // The key first; the value once the key is written (next == 1).
                ERL_NIF_TERM value;
                enif_map_iterator_get_pair(env, &stack.iters.back(), &t, &value);
                have = true;
                break;
            }
            default:
                return *culprit = t, false;
            }
        }
        // The next element of the innermost open container, closing those that are done.
        for (;;) {
            if (stack.frames.empty()) return true;
            frame& f = stack.frames.back();
            if (f.kind == frame::list) {
                ERL_NIF_TERM head, tail;
                if (enif_get_list_cell(env, f.rest, &head, &tail)) {
                    put(out, ',');
                    f.rest = tail;
                    t = head;
                    break;
                }
                if (!enif_is_empty_list(env, f.rest)) return *culprit = term, false;
                put(out, ']');
                stack.frames.pop_back();
            } else if (f.kind == frame::tuple) {
                if (f.next < f.arity) {
                    put(out, ',');
                    t = f.elems[f.next++];
                    break;
                }
                put(out, '}');
                stack.frames.pop_back();
            } else {
                ErlNifMapIterator& iter = stack.iters.back();
                ERL_NIF_TERM key, value;
                if (f.next == 0) {
                    enif_map_iterator_get_pair(env, &iter, &key, &value);
                    put(out, " => ");
                    f.next = 1;
                    t = value;
                    break;
                }
                if (f.backwards) {
                    enif_map_iterator_prev(env, &iter);
                } else {
                    enif_map_iterator_next(env, &iter);
                }
                if (enif_map_iterator_get_pair(env, &iter, &key, &value)) {
                    put(out, ',');
                    f.next = 0;
                    t = key;
                    break;
                }
                put(out, '}');
                enif_map_iterator_destroy(env, &iter);
                stack.iters.pop_back();
                stack.frames.pop_back();
            }
        }
    }
}

// byte_run(Text): the bytes of the run of "B," segments at the start of Text (B a decimal
// integer of at most three digits, up to 255; white space around it), at most run_bytes of
// them, as {Bytes, Rest}, Rest the text after the last comma taken. The binaries that decode
// writes as bytes come through here: read in Erlang, a byte cost some 100 ns. The run stops
// before anything else (a string, a comment, the last byte before >>), which the caller reads.
constexpr size_t run_bytes = 65536;

ERL_NIF_TERM byte_run(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    ErlNifBinary text;
    if (!enif_inspect_binary(env, argv[0], &text)) return enif_make_badarg(env);
    auto bytes = std::make_unique<unsigned char[]>(run_bytes);
    const unsigned char* p = text.data;
    const unsigned char* end = p + text.size;
    size_t n = 0, taken = 0;
    while (n < run_bytes) {
        const unsigned char* q = p;
        while (q < end && *q <= ' ') ++q;
        unsigned value = 0;
        int digits = 0;
        while (q < end && digits < 4 && *q >= '0' && *q <= '9') value = value * 10 + (*q++ - '0'), ++digits;
        if (digits == 0 || digits > 3 || value > 255) break;
        while (q < end && *q <= ' ') ++q;
        if (q == end || *q != ',') break;
        bytes[n++] = static_cast<unsigned char>(value);
        p = q + 1;
        taken = static_cast<size_t>(p - text.data);
    }
    ERL_NIF_TERM out;
    unsigned char* data = enif_make_new_binary(env, n, &out);
    if (n > 0) std::memcpy(data, bytes.get(), n);
    // A full run takes about a quarter of a timeslice.
    enif_consume_timeslice(env, 1 + static_cast<int>(n * 25 / run_bytes));
    ERL_NIF_TERM rest = enif_make_sub_binary(env, argv[0], taken, text.size - taken);
    return enif_make_tuple2(env, out, rest);
}

ERL_NIF_TERM error_term(ErlNifEnv* env, ERL_NIF_TERM reason) {
    return enif_make_tuple2(env, enif_make_atom(env, "error"), reason);
}

// write_text(Fd, Terms): writes each term's text and ".\n"; ok, {error, epipe} when the
// reader has gone, {error, Text} when the descriptor refuses the bytes for another reason, or {error, {badarg,
// Term}} for a term that is not one a decode gives (nothing after it is written).
ERL_NIF_TERM write_text(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    int fd;
    if (!enif_get_int(env, argv[0], &fd) || !enif_is_list(env, argv[1])) return enif_make_badarg(env);
    auto out = std::make_unique<out_block>();
    out->fd = fd;
    ERL_NIF_TERM list = argv[1], head, culprit = 0;
    walk_stack stack{env, {}, {}};
    stack.frames.reserve(64);
    bool good = true;
    while (good && enif_get_list_cell(env, list, &head, &list)) {
        good = put_term(env, *out, head, stack, &culprit);
        if (good) put(*out, ".\n", 2);
        if (out->error != 0) break;
    }
    flush(*out);
    if (out->error == EPIPE) return error_term(env, enif_make_atom(env, "epipe"));
    if (out->error != 0) {
        return error_term(env, enif_make_string(env, std::strerror(out->error), ERL_NIF_LATIN1));
    }
    if (!good) return error_term(env, enif_make_tuple2(env, enif_make_atom(env, "badarg"), culprit));
    return enif_make_atom(env, "ok");
}

ErlNifFunc functions[] = {
    {"write_text", 2, write_text, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"byte_run", 1, byte_run, 0},
};

}  // namespace

ERL_NIF_INIT(quillon_text, functions, nullptr, nullptr, nullptr, nullptr)
