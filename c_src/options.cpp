// The one reader of options, and the one writer and reader of their native form.

#include "options.hpp"

#include <cstring>
#include <initializer_list>

#include "atoms.hpp"
#include "wire.hpp"

namespace {

using option_atoms = quillon_option_atoms;

const option_atoms& atoms(ErlNifEnv* env) { return quillon_atom_table_of(env).option; }

// Whether t is the atom a. An atom is an immediate term, the same word in every environment,
// so comparing the words is the runtime's own test of identity, without a call per name.
bool is(ERL_NIF_TERM t, ERL_NIF_TERM a) { return t == a; }

// Each option once, for the rule that the first setting counts; also the bits of the flags
// in the native form.
enum option_bit : unsigned {
    opt_current = 1u << 0,  // in `seen`: dialect; in the native flags: today's dialect
    opt_atoms_as_strings = 1u << 1,
    opt_return_maps = 1u << 2,
    opt_tag_bin = 1u << 3,
    opt_timestamps = 1u << 4,
    opt_non_finite_atoms = 1u << 5,
    opt_binaries = 1u << 6,
    opt_max_depth = 1u << 7,
    opt_budget = 1u << 8,
    opt_structs_as_maps = 1u << 16,  // seen only: its native bit is native_structs_as_maps
    opt_max_buffer = 1u << 9,
    opt_max_elements = 1u << 10,
};
constexpr unsigned native_flags = (1u << 6) - 1;
// The flags byte's last two bits, for what came after the first six.
constexpr unsigned native_structs_as_maps = 1u << 6;
constexpr unsigned native_datetime = 1u << 7;

// The bit of a flag, 0 for what is not one.
unsigned flag_bit(const option_atoms& a, ERL_NIF_TERM t) {
    if (is(t, a.return_maps)) return opt_return_maps;
    if (is(t, a.tag_bin)) return opt_tag_bin;
    if (is(t, a.timestamps)) return opt_timestamps;
    if (is(t, a.atoms_as_strings)) return opt_atoms_as_strings;
    if (is(t, a.non_finite_atoms)) return opt_non_finite_atoms;
    if (is(t, a.structs_as_maps)) return opt_structs_as_maps;
    return 0;
}

void set_flag(codec_options* o, unsigned bit, bool on) {
    switch (bit) {
    case opt_return_maps:
        o->decode.return_maps = on;
        break;
    case opt_tag_bin:
        o->decode.tag_bin = on;
        break;
    case opt_timestamps:
        o->decode.timestamps = on;
        o->decode.datetime = false;
        o->encode.timestamps = on;
        break;
    case opt_structs_as_maps:
        o->encode.structs_as_maps = on;
        break;
    case opt_atoms_as_strings:
        o->encode.atoms_as_strings = on;
        break;
    case opt_non_finite_atoms:
        o->decode.non_finite_atoms = on;
        o->encode.non_finite_atoms = on;
        break;
    default:
        break;
    }
}

// A non-negative integer of any size; one past 64 bits reads as the largest.
[[nodiscard]] bool read_limit(ErlNifEnv* env, ERL_NIF_TERM t, std::uint64_t* n) {
    ErlNifUInt64 v = 0;
    if (enif_get_uint64(env, t, &v)) {
        *n = v;
        return true;
    }
    if (enif_term_type(env, t) == ERL_NIF_TERM_TYPE_INTEGER && enif_compare(t, enif_make_int(env, 0)) > 0) {
        *n = UINT64_MAX;
        return true;
    }
    return false;
}

std::size_t to_size(std::uint64_t n) { return n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n); }

void set_dialect(codec_options* o, wire::dialect d) {
    o->decode.dialect = d;
    o->encode.dialect = d;
}

void set_depth(codec_options* o, std::size_t depth) {
    o->decode.max_depth = depth;
    o->encode.max_depth = depth;
}

// Reads one option into *o unless an earlier one set it (bits in *seen). Null when it is
// good, else the text of what its setting wants, or "" for an unknown option.
const char* read_option(ErlNifEnv* env, const option_atoms& a, ERL_NIF_TERM t, codec_options* o,
                        unsigned* seen) {
    const ERL_NIF_TERM* e = nullptr;
    int arity = 0;
    if (!enif_get_tuple(env, t, &arity, &e)) {
        const unsigned bit = flag_bit(a, t);
        if (bit == 0) return "";
        if ((*seen & bit) == 0) set_flag(o, bit, true);
        *seen |= bit;
        return nullptr;
    }
    if (arity != 2) return "";
    const ERL_NIF_TERM name = e[0];
    const ERL_NIF_TERM value = e[1];
    unsigned bit = 0;
    if (is(name, a.dialect)) {
        const bool raw = is(value, a.raw);
        if (!raw && !is(value, a.current)) return "raw or current";
        bit = opt_current;
        if ((*seen & bit) == 0) set_dialect(o, raw ? wire::dialect::raw : wire::dialect::current);
    } else if (is(name, a.binaries)) {
        binary_form form = binary_form::automatic;
        if (is(value, a.str)) {
            form = binary_form::str;
        } else if (is(value, a.bin)) {
            form = binary_form::bin;
        } else if (!is(value, a.auto_)) {
            return "auto, str or bin";
        }
        bit = opt_binaries;
        if ((*seen & bit) == 0) o->encode.binaries = form;
    } else if (is(name, a.max_depth) || is(name, a.budget)) {
        std::uint64_t n = 0;
        if (!read_limit(env, value, &n)) return "a non-negative integer";
        bit = is(name, a.budget) ? opt_budget : opt_max_depth;
        if ((*seen & bit) == 0) {
            if (bit == opt_budget) {
                o->budget = to_size(n);
            } else {
                set_depth(o, to_size(n));
            }
        }
    } else if (is(name, a.max_buffer)) {
        std::uint64_t n = UINT64_MAX;
        if (!is(value, a.infinity) && !read_limit(env, value, &n)) {
            return "a non-negative integer or infinity";
        }
        bit = opt_max_buffer;
        if ((*seen & bit) == 0) o->max_buffer = n;
    } else if (is(name, a.max_elements)) {
        std::uint64_t n = UINT64_MAX;
        if (!is(value, a.infinity) && !read_limit(env, value, &n)) {
            return "a non-negative integer or infinity";
        }
        bit = opt_max_elements;
        if ((*seen & bit) == 0) {
            o->decode.max_elements = n;
            o->max_elements_given = true;
        }
    } else {
        bit = flag_bit(a, name);
        if (bit == 0) return "";
        const bool datetime = bit == opt_timestamps && is(value, a.datetime);
        const bool on = datetime || is(value, a.true_);
        if (!on && !is(value, a.false_)) {
            return bit == opt_timestamps ? "true, false or datetime" : "true or false";
        }
        if ((*seen & bit) == 0) {
            set_flag(o, bit, on);
            o->decode.datetime = datetime;
        }
    }
    *seen |= bit;
    return nullptr;
}

// The native form: a tag, then the flags, the binary form and the four limits, big-endian.
constexpr std::uint8_t native_tag[4] = {'q', 'o', 'p', '2'};
constexpr std::size_t native_size = 4 + 1 + 1 + 2 + 4 * 8;

}  // namespace

bool quillon_read_options(ErlNifEnv* env, ERL_NIF_TERM list, codec_options* out, ERL_NIF_TERM* cause) {
    *out = quillon_defaults;
    // The common call passes no options.
    if (enif_is_empty_list(env, list)) return true;
    const option_atoms& a = atoms(env);
    unsigned seen = 0;
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        const char* wants = read_option(env, a, head, out, &seen);
        if (wants == nullptr) continue;
        const ERL_NIF_TERM why =
            *wants == '\0' ? a.unknown
                           : enif_make_tuple2(env, a.wants, enif_make_string(env, wants, ERL_NIF_LATIN1));
        *cause = enif_make_tuple2(env, head, why);
        return false;
    }
    if (!enif_is_empty_list(env, list)) {
        *cause = a.not_a_list;
        return false;
    }
    return true;
}

ERL_NIF_TERM quillon_bad_option(ErlNifEnv* env, ERL_NIF_TERM cause) {
    return enif_make_tuple2(env, atoms(env).bad_option, cause);
}

bool quillon_make_native_options(ErlNifEnv* env, const codec_options& o, ERL_NIF_TERM* out) {
    std::uint8_t* p = enif_make_new_binary(env, native_size, out);
    if (p == nullptr) return false;
    unsigned flags = 0;
    if (o.decode.dialect == wire::dialect::current) flags |= opt_current;
    if (o.encode.atoms_as_strings) flags |= opt_atoms_as_strings;
    if (o.decode.return_maps) flags |= opt_return_maps;
    if (o.decode.tag_bin) flags |= opt_tag_bin;
    if (o.decode.timestamps) flags |= opt_timestamps;
    if (o.decode.non_finite_atoms) flags |= opt_non_finite_atoms;
    if (o.encode.structs_as_maps) flags |= native_structs_as_maps;
    if (o.decode.datetime) flags |= native_datetime;
    std::memcpy(p, native_tag, sizeof native_tag);
    p[4] = static_cast<std::uint8_t>(flags);
    p[5] = static_cast<std::uint8_t>(o.encode.binaries);
    p[6] = 0;
    p[7] = 0;
    wire::store64(p + 8, o.decode.max_depth);
    wire::store64(p + 16, o.budget);
    wire::store64(p + 24, o.max_buffer);
    wire::store64(p + 32, o.decode.max_elements);
    return true;
}

bool quillon_native_options(ErlNifEnv* env, ERL_NIF_TERM term, codec_options* out) {
    ErlNifBinary b;
    if (!enif_inspect_binary(env, term, &b) || b.size != native_size ||
        std::memcmp(b.data, native_tag, sizeof native_tag) != 0) {
        return false;
    }
    const std::uint8_t* p = b.data;
    const unsigned flags = p[4];
    const unsigned known = native_flags | native_structs_as_maps | native_datetime;
    if ((flags & ~known) != 0 || p[5] > 2 || p[6] != 0 || p[7] != 0) return false;
    *out = quillon_defaults;
    set_dialect(out, (flags & opt_current) != 0 ? wire::dialect::current : wire::dialect::raw);
    for (const unsigned bit :
         {opt_atoms_as_strings, opt_return_maps, opt_tag_bin, opt_timestamps, opt_non_finite_atoms}) {
        set_flag(out, bit, (flags & bit) != 0);
    }
    out->encode.structs_as_maps = (flags & native_structs_as_maps) != 0;
    out->decode.datetime = (flags & native_datetime) != 0 && out->decode.timestamps;
    out->encode.binaries = static_cast<binary_form>(p[5]);
    set_depth(out, to_size(wire::load64(p + 8)));
    out->budget = to_size(wire::load64(p + 16));
    out->max_buffer = wire::load64(p + 24);
    out->decode.max_elements = wire::load64(p + 32);
    out->max_elements_given = true;
    return true;
}
