// The native half of module quillon_codec, on which quillon's pack/2, unpack/2 and
// unpack_all/2 are built. Nothing here prints: every outcome is an answer term.
//
// Each entry takes the caller's option list and reads it once (options.cpp); a bad list is
// answered {bad_option, Cause}, which quillon raises as badarg. A call that goes on later, on
// another scheduler or in another native call, carries the options in their native form.
//
// The budget keeps a normal scheduler free for other processes: a call past it stops between
// two elements and goes on in a call of itself on a normal scheduler, where it stopped
// (decode_call.cpp, pack_job.cpp). A call within the budget, the common case, is one plain
// call; what it costs is reported with enif_consume_timeslice.

#include <cstring>
#include <initializer_list>

#include <erl_nif.h>

#include "answers.hpp"
#include "decode_call.hpp"
#include "options.hpp"
#include "pack_job.hpp"
#include "pause.hpp"
#include "pieces.hpp"

namespace {

// Reads the options of an entry's call: true with *opts set, or false with *answer the
// {bad_option, Cause} to give back.
[[nodiscard]] bool read_list(ErlNifEnv* env, ERL_NIF_TERM list, option_family f, codec_options* opts,
                             ERL_NIF_TERM* answer) {
    ERL_NIF_TERM cause;
    if (quillon_read_options(env, list, f, opts, &cause)) return true;
    *answer = quillon_bad_option(env, cause);
    return false;
}

// pack(Term, Options): the binary, or {error, {badarg, Culprit}}, {error, {too_deep,
// Container}} or {error, enomem}. Past the budget it stops and goes on in later slices on a
// normal scheduler (pack_job.cpp).
ERL_NIF_TERM codec_pack(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    // The common call: no options to read.
    if (argv[1] == quillon_atom_table_of(env).empty_list) {
        return quillon_pack_job_run(env, argv[0], quillon_defaults(option_family::pack).encode);
    }
    codec_options opts;
    ERL_NIF_TERM bad;
    if (!read_list(env, argv[1], option_family::pack, &opts, &bad)) return bad;
    return quillon_pack_job_run(env, argv[0], opts.encode);
}

// pack_pairs(Job, Saved, Pairs): a pack/2 that asked for the pairs of a big map goes on.
ERL_NIF_TERM codec_pack_pairs(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    return quillon_pack_job_pairs(env, argv[0], argv[1], argv[2]);
}

// unpack(Binary, Options): {ok, Term} or {error, Reason}, Reason one of incomplete,
// malformed, unrepresentable, enomem, {trailing_bytes, Offset} and {badarg, Binary}. The
// value is decoded once; the bytes after it are not looked at.
ERL_NIF_TERM codec_unpack(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    if (argv[1] == quillon_atom_table_of(env).empty_list && enif_is_binary(env, argv[0])) {
        const codec_options& defaults = quillon_defaults(option_family::unpack);
        return quillon_decode(env, decode_kind::value, argv[0], 0, defaults.decode, defaults.budget);
    }
    codec_options opts;
    ERL_NIF_TERM bad;
    if (!read_list(env, argv[1], option_family::unpack, &opts, &bad)) return bad;
    if (!enif_is_binary(env, argv[0])) {
        return quillon_error_with(env, quillon_atom_table_of(env).answer.badarg, argv[0]);
    }
    return quillon_decode(env, decode_kind::value, argv[0], 0, opts.decode, opts.budget);
}

// unpack_all(Binary, Options): the values laid end to end, {ok, Terms, Tail} with Tail the
// copied bytes of an incomplete last value, or {error, Reason, Offset, Terms} for the value at
// Offset; {error, {badarg, Binary}} for a term that is no binary.
ERL_NIF_TERM codec_unpack_all(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    ERL_NIF_TERM bad;
    if (!read_list(env, argv[1], option_family::unpack, &opts, &bad)) return bad;
    if (!enif_is_binary(env, argv[0])) {
        return quillon_error_with(env, quillon_atom_table_of(env).answer.badarg, argv[0]);
    }
    return quillon_decode(env, decode_kind::values, argv[0], 0, opts.decode, opts.budget);
}

// ---- values that arrive in pieces: quillon:unpacker/1, feed/2 (pieces.cpp) ------------

ERL_NIF_TERM codec_unpacker(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    return quillon_unpacker_new(env, argc, argv);
}

ERL_NIF_TERM codec_feed(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    return quillon_feed(env, argc, argv);
}

ERL_NIF_TERM codec_buffered(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    return quillon_unpacker_buffered(env, argc, argv);
}

// options(): the options' table, for the Erlang side to read rather than restate.
ERL_NIF_TERM codec_options_table(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM* /*argv*/) {
    return quillon_option_table(env);
}

// The atom table first: a resource's destructor may read it.
bool codec_open(ErlNifEnv* env, void** priv) {
    return quillon_atom_table_load(env, priv) && quillon_pause_load(env);
}

int codec_load(ErlNifEnv* env, void** priv, ERL_NIF_TERM /*info*/) { return codec_open(env, priv) ? 0 : 1; }

int codec_upgrade(ErlNifEnv* env, void** priv, void** /*old_priv*/, ERL_NIF_TERM /*info*/) {
    return codec_open(env, priv) ? 0 : 1;
}

ErlNifFunc codec_funcs[] = {
    {"pack", 2, codec_pack, 0},         {"pack_pairs", 3, codec_pack_pairs, 0},
    {"unpack", 2, codec_unpack, 0},     {"unpack_all", 2, codec_unpack_all, 0},
    {"unpacker", 1, codec_unpacker, 0}, {"feed", 2, codec_feed, 0},
    {"buffered", 1, codec_buffered, 0}, {"options", 0, codec_options_table, 0},
};

}  // namespace

ERL_NIF_INIT(quillon_codec, codec_funcs, codec_load, nullptr, codec_upgrade, quillon_atom_table_unload)
