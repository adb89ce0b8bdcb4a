// The one reader of options, and the one writer and reader of their native form: both are a
// walk over one table, a row an option. A new option is a row here with the field object that
// sets its field (to_...), the field itself, and its atom in atoms.hpp (which the fuzzers' fake
// runtime lists too).

#include "options.hpp"

#include <cstring>
#include <type_traits>
#include <utility>

#include "atoms.hpp"
#include "wire.hpp"

namespace {

using option_atoms = quillon_option_atoms;
using option_atom = ERL_NIF_TERM option_atoms::*;

const option_atoms& atoms(ErlNifEnv* env) { return quillon_atom_table_of(env).option; }

// What an option's setting may be. Every setting is read as one number, which the row's setter
// takes: a flag's is 0 for false, 1 for true and 2 on for its own values after true (in the
// row's order); a choice's is the index of its value among the row's; a limit's is the
// number, UINT64_MAX for infinity.
enum class option_kind : std::uint8_t {
    flag,               // Flag, {Flag, true}, {Flag, false}, or {Flag, Value} with a value of its own
    choice,             // {Name, Value}, Value one of the row's atoms
    count,              // {Name, N}, a non-negative integer
    count_or_infinity,  // {Name, N} or {Name, infinity}
};

// The families an option concerns, as bits.
constexpr std::uint8_t for_pack = 1u << static_cast<unsigned>(option_family::pack);
constexpr std::uint8_t for_unpack = 1u << static_cast<unsigned>(option_family::unpack);
constexpr std::uint8_t for_unpacker = 1u << static_cast<unsigned>(option_family::unpacker);
constexpr std::uint8_t for_decodes = for_unpack | for_unpacker;
constexpr std::uint8_t for_all = for_pack | for_decodes;

constexpr std::size_t most_values = 3;

// A default, the same for every family but where an unpacker's differs.
struct option_default {
    std::uint64_t all;
    std::uint64_t unpacker;
    constexpr option_default(std::uint64_t v) : all(v), unpacker(v) {}  // NOLINT(google-explicit-constructor)
    constexpr option_default(std::uint64_t v, std::uint64_t of_unpacker) : all(v), unpacker(of_unpacker) {}
};

// Where an option goes: the fields its setting sets (a setting applies to every side it
// concerns, so one list serves both directions), and for one that concerns an unpacker the
// setting back from them, for the native form.
struct option_field {
    void (*set)(codec_options*, std::uint64_t);
    std::uint64_t (*get)(const codec_options&);
};

struct option_row {
    option_atom name;
    option_kind kind;
    std::uint8_t concerns;
    const option_field* where;
    option_default fallback;
    // A choice's values, or a flag's own values after true; null past the last.
    option_atom values[most_values] = {};
};

constexpr std::size_t to_size(std::uint64_t n) { return n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n); }

constexpr std::uint64_t on = 1;
constexpr std::uint64_t off = 0;
constexpr std::uint64_t infinity = UINT64_MAX;
constexpr std::uint64_t current_dialect = 1;  // the index of current among dialect's values
constexpr std::uint64_t as_datetime = 2;      // timestamps' own value, datetime

// The rows' field objects (option_field), an option each.
constexpr void set_dialect(codec_options* o, std::uint64_t v) {
    const wire::dialect d = v == current_dialect ? wire::dialect::current : wire::dialect::raw;
    o->decode.dialect = d;
    o->encode.dialect = d;
}
constexpr std::uint64_t get_dialect(const codec_options& o) {
    return o.decode.dialect == wire::dialect::current ? current_dialect : 0;
}
constexpr option_field to_dialect{set_dialect, get_dialect};

constexpr void set_max_depth(codec_options* o, std::uint64_t v) {
    o->decode.max_depth = to_size(v);
    o->encode.max_depth = to_size(v);
}
constexpr option_field to_max_depth{set_max_depth,
                                    [](const codec_options& o) -> std::uint64_t { return o.decode.max_depth; }};

constexpr option_field to_binaries{
    [](codec_options* o, std::uint64_t v) { o->encode.binaries = static_cast<binary_form>(v); }, nullptr};
constexpr option_field to_atoms_as_strings{
    [](codec_options* o, std::uint64_t v) { o->encode.atoms_as_strings = v != off; }, nullptr};
constexpr option_field to_structs_as_maps{
    [](codec_options* o, std::uint64_t v) { o->encode.structs_as_maps = v != off; }, nullptr};
constexpr option_field to_return_maps{
    [](codec_options* o, std::uint64_t v) { o->decode.return_maps = v != off; },
    [](const codec_options& o) -> std::uint64_t { return o.decode.return_maps ? on : off; }};
constexpr option_field to_tag_bin{
    [](codec_options* o, std::uint64_t v) { o->decode.tag_bin = v != off; },
    [](const codec_options& o) -> std::uint64_t { return o.decode.tag_bin ? on : off; }};

constexpr void set_timestamps(codec_options* o, std::uint64_t v) {
    o->decode.timestamps = v != off;
    o->decode.datetime = v == as_datetime;
    o->encode.timestamps = v != off;
}
constexpr std::uint64_t get_timestamps(const codec_options& o) {
    return !o.decode.timestamps ? off : o.decode.datetime ? as_datetime : on;
}
constexpr option_field to_timestamps{set_timestamps, get_timestamps};

constexpr void set_non_finite_atoms(codec_options* o, std::uint64_t v) {
    o->decode.non_finite_atoms = v != off;
    o->encode.non_finite_atoms = v != off;
}
constexpr option_field to_non_finite_atoms{set_non_finite_atoms, [](const codec_options& o) -> std::uint64_t {
                                               return o.decode.non_finite_atoms ? on : off;
                                           }};

constexpr void set_budget(codec_options* o, std::uint64_t v) {
    o->budget = to_size(v);
    o->encode.budget = to_size(v);
}
constexpr option_field to_budget{set_budget, [](const codec_options& o) -> std::uint64_t { return o.budget; }};

constexpr option_field to_max_buffer{[](codec_options* o, std::uint64_t v) { o->max_buffer = v; },
                                     [](const codec_options& o) -> std::uint64_t { return o.max_buffer; }};
constexpr option_field to_max_elements{
    [](codec_options* o, std::uint64_t v) { o->decode.max_elements = v; },
    [](const codec_options& o) -> std::uint64_t { return o.decode.max_elements; }};

using A = option_atoms;
using K = option_kind;

// The options, a row each, in the order the native form keeps them (and quillon_codec:options/0
// lists them): its name, its kind, the families it concerns, where it goes, its default (and an
// unpacker's where that differs), and a choice's values or a flag's own. A default is a named
// constant (options.hpp; max_depth's is the seed's, decoder.hpp) or a value of the row's kind.
// clang-format off
constexpr option_row rows[] = {
    // name                kind                  concerns      where                 default
    {&A::dialect,          K::choice,            for_all,      &to_dialect,          {current_dialect},
         {&A::raw, &A::current}},
    {&A::max_depth,        K::count,             for_all,      &to_max_depth,        {quillon_default_depth}},
    {&A::binaries,         K::choice,            for_pack,     &to_binaries,         {0},
         {&A::auto_, &A::str, &A::bin}},
    {&A::atoms_as_strings, K::flag,              for_pack,     &to_atoms_as_strings, {off}},
    {&A::structs_as_maps,  K::flag,              for_pack,     &to_structs_as_maps,  {off}},
    {&A::return_maps,      K::flag,              for_decodes,  &to_return_maps,      {off}},
    {&A::tag_bin,          K::flag,              for_decodes,  &to_tag_bin,          {off}},
    {&A::timestamps,       K::flag,              for_all,      &to_timestamps,       {off},
         {&A::datetime}},
    {&A::non_finite_atoms, K::flag,              for_all,      &to_non_finite_atoms, {off}},
    {&A::budget,           K::count,             for_all,      &to_budget,           {quillon_default_budget}},
    {&A::max_buffer,       K::count_or_infinity, for_unpacker, &to_max_buffer,
         {quillon_default_max_buffer}},
    {&A::max_elements,     K::count_or_infinity, for_decodes,  &to_max_elements,
         {infinity, quillon_unpacker_max_elements}},
};
// clang-format on

constexpr std::size_t row_count = sizeof rows / sizeof rows[0];
// Each row's bit in the set of those a list has set already (the first setting counts).
static_assert(row_count <= 32, "the options seen are bits of a word");

constexpr bool concerns(const option_row& r, option_family f) {
    return (r.concerns & (1u << static_cast<unsigned>(f))) != 0;
}

// The number of values past true a flag has, or a choice's values.
constexpr std::uint64_t value_count(const option_row& r) {
    std::uint64_t n = 0;
    while (n < most_values && r.values[n] != nullptr) ++n;
    return n;
}

// A family's defaults: every row's.
constexpr codec_options make_defaults(option_family f) {
    codec_options o{};
    for (const option_row& r : rows) {
        r.where->set(&o, f == option_family::unpacker ? r.fallback.unpacker : r.fallback.all);
    }
    return o;
}

// A setting's value, as the row's kind reads it; false for one it does not take.
[[nodiscard]] bool read_value(ErlNifEnv* env, const option_atoms& a, const option_row& r, ERL_NIF_TERM t,
                              std::uint64_t* v) {
    switch (r.kind) {
    case option_kind::flag:
        if (t == a.true_ || t == a.false_) {
            *v = t == a.true_ ? on : off;
            return true;
        }
        for (std::size_t i = 0; i < most_values && r.values[i] != nullptr; ++i) {
            if (t == a.*r.values[i]) {
                *v = i + 2;
                return true;
            }
        }
        return false;
    case option_kind::choice:
        for (std::size_t i = 0; i < most_values && r.values[i] != nullptr; ++i) {
            if (t == a.*r.values[i]) {
                *v = i;
                return true;
            }
        }
        return false;
    case option_kind::count_or_infinity:
        if (t == a.infinity) {
            *v = infinity;
            return true;
        }
        [[fallthrough]];
    case option_kind::count: {
        // A non-negative integer of any size; one past 64 bits reads as the largest.
        ErlNifUInt64 n = 0;
        if (enif_get_uint64(env, t, &n)) {
            *v = n;
            return true;
        }
        if (enif_term_type(env, t) == ERL_NIF_TERM_TYPE_INTEGER && enif_compare(t, enif_make_int(env, 0)) > 0) {
            *v = infinity;
            return true;
        }
        return false;
    }
    }
    return false;
}

// The text of what a row's setting wants, from its values' own names: "raw or current".
ERL_NIF_TERM wants_text(ErlNifEnv* env, const option_atoms& a, const option_row& r) {
    const char* fixed = r.kind == option_kind::count               ? "a non-negative integer"
                        : r.kind == option_kind::count_or_infinity ? "a non-negative integer or infinity"
                                                                   : nullptr;
    if (fixed != nullptr) return enif_make_string(env, fixed, ERL_NIF_LATIN1);
    ERL_NIF_TERM words[most_values + 2];
    std::size_t n = 0;
    if (r.kind == option_kind::flag) {
        words[n++] = a.true_;
        words[n++] = a.false_;
    }
    for (std::size_t i = 0; i < most_values && r.values[i] != nullptr; ++i) words[n++] = a.*r.values[i];
    char text[256];
    std::size_t len = 0;
    const auto append = [&text, &len](const char* part) {
        while (*part != '\0' && len < sizeof text) text[len++] = *part++;
    };
    for (std::size_t i = 0; i < n; ++i) {
        append(i == 0 ? "" : i + 1 == n ? " or " : ", ");
        // An option's values are short atoms of the table's own.
        char name[64];
        if (enif_get_atom(env, words[i], name, sizeof name, ERL_NIF_LATIN1) > 0) append(name);
    }
    return enif_make_string_len(env, text, len, ERL_NIF_LATIN1);
}

// Calls f with each row's index as a constant, in the table's order (until f answers true, for
// until_row): so that the compiler sees which row it is, and a row's setter is a direct call it
// inlines rather than one through a pointer, as hand-written code would be.
template <typename F, std::size_t... I>
bool until_row(F&& f, std::index_sequence<I...> /*rows*/) {
    return (f(std::integral_constant<std::size_t, I>{}) || ...);
}

template <typename F>
bool until_row(F&& f) {
    return until_row(f, std::make_index_sequence<row_count>{});
}

template <typename F>
void each_row(F&& f) {
    (void)until_row([&f](auto i) {
        f(i);
        return false;
    });
}

// The native form: a tag, then in the table's order each row's setting that concerns an
// unpacker, a byte for a flag or a choice and 8 bytes big-endian for a limit.
constexpr std::uint8_t native_tag[4] = {'q', 'o', 'p', '3'};

constexpr bool native_row(const option_row& r) { return concerns(r, option_family::unpacker); }

constexpr std::size_t native_width(const option_row& r) {
    return r.kind == option_kind::flag || r.kind == option_kind::choice ? 1 : 8;
}

constexpr std::size_t make_native_size() {
    std::size_t n = sizeof native_tag;
    for (const option_row& r : rows) {
        if (native_row(r)) n += native_width(r);
    }
    return n;
}

constexpr std::size_t native_size = make_native_size();
// Small enough to be a heap binary, copied with the term that holds it.
static_assert(native_size <= 64, "the native form of the options outgrows a heap binary");

constexpr bool every_native_row_reads_back() {
    for (const option_row& r : rows) {
        if (native_row(r) && r.where->get == nullptr) return false;
    }
    return true;
}
static_assert(every_native_row_reads_back(), "an option that concerns an unpacker needs its getter");

}  // namespace

constexpr codec_options quillon_family_defaults[quillon_option_families] = {
    make_defaults(option_family::pack), make_defaults(option_family::unpack),
    make_defaults(option_family::unpacker)};

bool quillon_read_options(ErlNifEnv* env, ERL_NIF_TERM list, option_family f, codec_options* out,
                          ERL_NIF_TERM* cause) {
    *out = quillon_defaults(f);
    // The common call passes no options.
    if (enif_is_empty_list(env, list)) return true;
    const option_atoms& a = atoms(env);
    std::uint32_t seen = 0;
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        const ERL_NIF_TERM* e = nullptr;
        int arity = 0;
        const bool pair = enif_get_tuple(env, head, &arity, &e) && arity == 2;
        const ERL_NIF_TERM name = pair ? e[0] : head;
        // The row whose value is not one it takes, or none.
        const option_row* wanting = nullptr;
        const bool known = until_row([&](auto i) {
            constexpr std::size_t k = decltype(i)::value;
            constexpr const option_row& r = rows[k];
            if (name != a.*r.name) return false;
            // A bare atom is a flag set on; a tuple that is not a pair is no option at all.
            if (!pair && r.kind != option_kind::flag) return false;
            std::uint64_t v = on;
            if (pair && !read_value(env, a, r, e[1], &v)) {
                wanting = &r;
                return true;
            }
            constexpr std::uint32_t bit = std::uint32_t{1} << k;
            if ((seen & bit) == 0) r.where->set(out, v);
            seen |= bit;
            return true;
        });
        if (!known) {
            *cause = enif_make_tuple2(env, head, a.unknown);
            return false;
        }
        if (wanting != nullptr) {
            *cause = enif_make_tuple2(env, head, enif_make_tuple2(env, a.wants, wants_text(env, a, *wanting)));
            return false;
        }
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
    std::memcpy(p, native_tag, sizeof native_tag);
    p += sizeof native_tag;
    each_row([&](auto i) {
        constexpr const option_row& r = rows[decltype(i)::value];
        if constexpr (native_row(r)) {
            const std::uint64_t v = r.where->get(o);
            if constexpr (native_width(r) == 1) {
                *p = static_cast<std::uint8_t>(v);
            } else {
                wire::store64(p, v);
            }
            p += native_width(r);
        }
    });
    return true;
}

bool quillon_native_options(ErlNifEnv* env, ERL_NIF_TERM term, codec_options* out) {
    ErlNifBinary b;
    if (!enif_inspect_binary(env, term, &b) || b.size != native_size ||
        std::memcmp(b.data, native_tag, sizeof native_tag) != 0) {
        return false;
    }
    *out = quillon_defaults(option_family::unpacker);
    const std::uint8_t* p = b.data + sizeof native_tag;
    // A setting past what its row takes makes the form another's.
    const bool bad = until_row([&](auto i) {
        constexpr const option_row& r = rows[decltype(i)::value];
        if constexpr (native_row(r)) {
            std::uint64_t v = 0;
            if constexpr (native_width(r) == 1) {
                v = *p;
                // A flag's values are off, on and its own after on; a choice's, its values.
                constexpr std::uint64_t most =
                    r.kind == option_kind::flag ? value_count(r) + 1 : value_count(r) - 1;
                if (v > most) return true;
            } else {
                v = wire::load64(p);
            }
            r.where->set(out, v);
            p += native_width(r);
        }
        return false;
    });
    return !bad;
}

ERL_NIF_TERM quillon_option_table(ErlNifEnv* env) {
    const quillon_atom_table& t = quillon_atom_table_of(env);
    const option_atoms& a = t.option;
    const ERL_NIF_TERM family_names[quillon_option_families] = {a.pack, a.unpack, a.unpacker};
    ERL_NIF_TERM list = t.empty_list;
    for (std::size_t i = row_count; i-- > 0;) {
        const option_row& r = rows[i];
        ERL_NIF_TERM values[most_values];
        const auto n = static_cast<unsigned>(value_count(r));
        for (unsigned k = 0; k < n; ++k) values[k] = a.*r.values[k];
        ERL_NIF_TERM kind;
        switch (r.kind) {
        case option_kind::flag:
            kind = n == 0 ? a.flag : enif_make_tuple2(env, a.flag, enif_make_list_from_array(env, values, n));
            break;
        case option_kind::choice:
            kind = enif_make_tuple2(env, a.one_of, enif_make_list_from_array(env, values, n));
            break;
        case option_kind::count:
            kind = a.count;
            break;
        case option_kind::count_or_infinity:
        default:
            kind = a.count_or_infinity;
            break;
        }
        ERL_NIF_TERM defaults = t.empty_list;
        for (std::size_t f = quillon_option_families; f-- > 0;) {
            if (!concerns(r, static_cast<option_family>(f))) continue;
            const std::uint64_t v =
                f == static_cast<std::size_t>(option_family::unpacker) ? r.fallback.unpacker : r.fallback.all;
            ERL_NIF_TERM d;
            if (r.kind == option_kind::flag) {
                d = v == off ? a.false_ : v == on ? a.true_ : a.*r.values[v - 2];
            } else if (r.kind == option_kind::choice) {
                d = a.*r.values[v];
            } else if (v == infinity && r.kind == option_kind::count_or_infinity) {
                d = a.infinity;
            } else {
                d = enif_make_uint64(env, v);
            }
            defaults = enif_make_list_cell(env, enif_make_tuple2(env, family_names[f], d), defaults);
        }
        list = enif_make_list_cell(env, enif_make_tuple3(env, a.*r.name, kind, defaults), list);
    }
    return list;
}
