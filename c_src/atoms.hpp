// Every atom the libraries read or make, in one table made at load and kept as the library's
// private data (enif_priv_data): a call reads them from there instead of making any.
// Atoms are never collected and are the same terms in every environment, so a table made
// in the load's environment serves every call, scheduler and process.
#pragma once

#include <new>

#include <erl_nif.h>

// The atoms of values: what MessagePack nil and booleans are, and the tagged terms.
struct quillon_atoms {
    ERL_NIF_TERM nil, true_, false_;
    ERL_NIF_TERM bin, ext, timestamp;
    ERL_NIF_TERM nan, infinity, neg_infinity;
};

// The atoms of Elixir's structs and of a DateTime's fields.
struct quillon_elixir_atoms {
    ERL_NIF_TERM struct_, datetime, calendar_iso;
    ERL_NIF_TERM calendar, year, month, day, hour, minute, second, microsecond;
    ERL_NIF_TERM time_zone, zone_abbr, utc_offset, std_offset;
};

// The options' names and values, and the words of what a bad option is told.
struct quillon_option_atoms {
    ERL_NIF_TERM dialect, raw, current;
    ERL_NIF_TERM binaries, auto_, str, bin;
    ERL_NIF_TERM max_depth, budget, max_buffer, max_elements, infinity;
    ERL_NIF_TERM atoms_as_strings, return_maps, tag_bin, timestamps, non_finite_atoms;
    ERL_NIF_TERM true_, false_;
    ERL_NIF_TERM unknown, wants, not_a_list, bad_option;
    ERL_NIF_TERM datetime, structs_as_maps;
    // The words of the table's listing (quillon_codec:options/0).
    ERL_NIF_TERM pack, unpack, unpacker, flag, one_of, count, count_or_infinity;
};

// The tags and reasons of the answers.
struct quillon_answer_atoms {
    ERL_NIF_TERM ok, error;
    ERL_NIF_TERM badarg, too_deep, enomem, map_pairs, handed_over;
    ERL_NIF_TERM incomplete, malformed, unrepresentable, too_large, trailing_bytes, complete;
    ERL_NIF_TERM not_an_unpacker, not_iodata;
};

struct quillon_atom_table {
    // [], an immediate as atoms are: the option list of most calls, told by its word.
    ERL_NIF_TERM empty_list;
    quillon_atoms value;
    quillon_elixir_atoms elixir;
    quillon_option_atoms option;
    quillon_answer_atoms answer;
};

// The table's atoms, made in env.
inline quillon_atom_table quillon_atom_table_build(ErlNifEnv* env) {
    const auto a = [env](const char* name) { return enif_make_atom(env, name); };
    return quillon_atom_table{
        enif_make_list(env, 0),
        {a("nil"), a("true"), a("false"), a("bin"), a("ext"), a("timestamp"), a("nan"), a("infinity"),
         a("neg_infinity")},
        {a("__struct__"), a("Elixir.DateTime"), a("Elixir.Calendar.ISO"), a("calendar"), a("year"), a("month"),
         a("day"), a("hour"), a("minute"), a("second"), a("microsecond"), a("time_zone"), a("zone_abbr"),
         a("utc_offset"), a("std_offset")},
        {a("dialect"),
         a("raw"),
         a("current"),
         a("binaries"),
         a("auto"),
         a("str"),
         a("bin"),
         a("max_depth"),
         a("budget"),
         a("max_buffer"),
         a("max_elements"),
         a("infinity"),
         a("atoms_as_strings"),
         a("return_maps"),
         a("tag_bin"),
         a("timestamps"),
         a("non_finite_atoms"),
         a("true"),
         a("false"),
         a("unknown"),
         a("wants"),
         a("not_a_list"),
         a("bad_option"),
         a("datetime"),
         a("structs_as_maps"),
         a("pack"),
         a("unpack"),
         a("unpacker"),
         a("flag"),
         a("one_of"),
         a("count"),
         a("count_or_infinity")},
        {a("ok"), a("error"), a("badarg"), a("too_deep"), a("enomem"), a("map_pairs"), a("handed_over"),
         a("incomplete"), a("malformed"), a("unrepresentable"), a("too_large"), a("trailing_bytes"),
         a("complete"), a("not_an_unpacker"), a("not_iodata")},
    };
}

// A new table, in memory that the library's unload gives back; nullptr without memory.
inline quillon_atom_table* quillon_atom_table_make(ErlNifEnv* env) {
    void* mem = enif_alloc(sizeof(quillon_atom_table));
    if (mem == nullptr) return nullptr;
    return new (mem) quillon_atom_table(quillon_atom_table_build(env));
}

// The table of the library the call is in: its private data, set by every load and upgrade
// before any call. quillon.so's registration record has no load step (the record is part of
// what it promises), so its calls find no private data and share one table instead, made by
// the first of them (a static's first use is made once, whichever thread gets there).
inline const quillon_atom_table& quillon_atom_table_of(ErlNifEnv* env) {
    if (const void* priv = enif_priv_data(env)) return *static_cast<const quillon_atom_table*>(priv);
    static const quillon_atom_table shared = quillon_atom_table_build(env);
    return shared;
}

// The load, upgrade and unload steps' part: every library that uses the table runs these.
inline bool quillon_atom_table_load(ErlNifEnv* env, void** priv) {
    quillon_atom_table* t = quillon_atom_table_make(env);
    if (t == nullptr) return false;
    *priv = t;
    return true;
}

inline void quillon_atom_table_unload(ErlNifEnv* /*env*/, void* priv) {
    if (priv != nullptr) enif_free(priv);
}
