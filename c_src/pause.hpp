// The one place where a call of the /2 API that stops becomes what survives a reschedule, and
// back: the unpacker's state term, the counters of its scan as an Erlang list, the arguments a
// feed, a decode and a pack carry to the call that goes on, and the resources that own their
// buffers and jobs between the calls. Whatever reads one of these forms checks it here, so
// that a term forged or damaged by hand is refused in one place; what the calls do with them
// stays in pieces.cpp, decode_call.cpp and pack_job.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "decode_call.hpp"
#include "decoder.hpp"
#include "encoder.hpp"
#include "options.hpp"

// Opens (or, on upgrade, takes over) the resource types of the calls that stop; from the
// library's load and upgrade. False when the runtime refuses one.
[[nodiscard]] bool quillon_pause_load(ErlNifEnv* env);

// ---- the unpacker's state ------------------------------------------------------------------

// The counters of an unpacker's state and the pause of the scan of the value not yet whole;
// with the options, the pieces held of that value and the counters of its outer containers,
// they make the state term (see pause.cpp).
struct feed_state {
    std::uint64_t fed = 0;    // bytes fed before: where the next piece begins in the stream
    std::uint64_t held = 0;   // bytes held of the value not yet whole
    std::uint64_t depth = 0;  // counters the state's list holds (the scan's `saved`)
    scan_pause pause;
};

// The state's head: a small binary made and read only here. Writes it to out[0, size) and gives
// its size; out must have room for quillon_state_head_max bytes.
constexpr std::size_t quillon_state_head_max = 4 + 8 * 8 + 2 + quillon_scan_unit_max;
[[nodiscard]] std::size_t quillon_state_head_write(const feed_state& st, std::uint8_t* out);
// Reads a head, checking its form only (the checks against the options are the state's):
// false for bytes this file did not write, of another version included.
[[nodiscard]] bool quillon_state_head_read(const std::uint8_t* p, std::size_t size, feed_state* st);

// A state read: its head, its options and the terms of its other parts.
struct feed_in {
    feed_state st;
    codec_options opts;
    ERL_NIF_TERM options;
    ERL_NIF_TERM held;
    ERL_NIF_TERM counters;
};

// Reads a state term {Head, Options, Held, Counters}; false for one this file did not make, or
// whose parts do not agree. `interim`: the state a tail's scan carries to its next slice, which
// no caller sees, and which may hold a paused scan with nothing held.
[[nodiscard]] bool quillon_state_read(ErlNifEnv* env, ERL_NIF_TERM term, feed_in* in, bool interim = false);
// The state term of st, options (in native form), held pieces (newest first) and counters.
[[nodiscard]] bool quillon_state_make(ErlNifEnv* env, const feed_state& st, ERL_NIF_TERM options,
                                      ERL_NIF_TERM held, ERL_NIF_TERM counters, ERL_NIF_TERM* out);
// A state with nothing held, the next piece beginning at `fed`.
[[nodiscard]] bool quillon_state_fresh(ErlNifEnv* env, std::uint64_t fed, ERL_NIF_TERM options,
                                       ERL_NIF_TERM* out);

// ---- the scan's counters -----------------------------------------------------------------

// The counters in the state's list, fetched by the scan as it closes its way down to them
// (scan_counters' fetch, with this as its ctx). `damaged`: the list ended, or held other than
// a positive integer, where the scan wanted one.
struct saved_counters {
    ErlNifEnv* env;
    ERL_NIF_TERM rest;
    bool damaged;
};

bool quillon_counters_fetch(void* ctx, std::uint64_t* counter);

// The counters the scan loaded in this call put in front of `rest`, the innermost at the head.
[[nodiscard]] ERL_NIF_TERM quillon_counters_push(ErlNifEnv* env, const scan_counters& owed, ERL_NIF_TERM rest);

// ---- a feed that goes on later -------------------------------------------------------------

// A scan's next slice: (State, Binary, Offset, Terms, Charge), the state an interim one.
constexpr int quillon_scan_arity = 5;
void quillon_scan_args(ErlNifEnv* env, ERL_NIF_TERM state, ERL_NIF_TERM bin, std::size_t at, ERL_NIF_TERM terms,
                       bool charge, ERL_NIF_TERM out[quillon_scan_arity]);
[[nodiscard]] bool quillon_scan_args_read(ErlNifEnv* env, const ERL_NIF_TERM argv[], feed_in* in,
                                          ErlNifBinary* bytes, std::size_t* at, bool* charge);

// The buffer the value's pieces are copied into, from its end down, across the slices of one join.
// Its one owner is the resource, so the buffer goes when the last call's arguments do, whatever
// becomes of the caller; a finished join hands it over (as the value's binary).
struct join_buffer {
    ErlNifBinary bin;
    bool held;
    std::size_t filled;
};

// A new resource holding `size` bytes of buffer, as a term in *out; nullptr without memory.
[[nodiscard]] join_buffer* quillon_join_buffer_new(ErlNifEnv* env, std::size_t size, ERL_NIF_TERM* out);

// What a join carries to the decode of its buffer and on: {Options, Fed, Held, Binary, End,
// Terms}, Fed where Binary begins in the stream, Held the bytes held before it, the value
// ending at End of Binary.
struct join_ctx {
    codec_options opts;
    ERL_NIF_TERM options;
    ErlNifUInt64 fed;
    ErlNifUInt64 held;
    ERL_NIF_TERM bin;
    ErlNifBinary bytes;
    ErlNifUInt64 end;
    ERL_NIF_TERM terms;
};

[[nodiscard]] ERL_NIF_TERM quillon_join_ctx(ErlNifEnv* env, const feed_in& in, ERL_NIF_TERM bin,
                                            std::size_t end, ERL_NIF_TERM terms);
[[nodiscard]] bool quillon_join_ctx_read(ErlNifEnv* env, ERL_NIF_TERM t, join_ctx* c);

// A join's next slice of copying: (Pieces left, Taken, Buffer, Ctx), the last `taken` bytes of
// the head of Pieces already copied.
constexpr int quillon_join_arity = 4;
void quillon_join_args(ErlNifEnv* env, ERL_NIF_TERM list, std::size_t taken, ERL_NIF_TERM buffer,
                       ERL_NIF_TERM ctx, ERL_NIF_TERM out[quillon_join_arity]);
[[nodiscard]] bool quillon_join_args_read(ErlNifEnv* env, const ERL_NIF_TERM argv[], std::size_t* taken,
                                          join_buffer** b, join_ctx* c);

// What the decode of a piece's values carries on: {Options, Fed, Terms}, Fed where the piece
// begins in the stream, Terms the values this feed gave before them.
[[nodiscard]] ERL_NIF_TERM quillon_values_ctx(ErlNifEnv* env, ERL_NIF_TERM options, std::uint64_t fed,
                                              ERL_NIF_TERM terms);
[[nodiscard]] bool quillon_values_ctx_read(ErlNifEnv* env, ERL_NIF_TERM ctx, codec_options* opts,
                                           ERL_NIF_TERM* options, std::uint64_t* fed, ERL_NIF_TERM* terms);

// ---- a decode that goes on later -----------------------------------------------------------

// The state of a decode between its calls, in a resource: the collector frees it with the
// last reference to it, a caller killed between two calls included.
//
// A decode of unpack/2 or unpack_all/2 that stops keeps the terms it has made in an env of the
// call's own, where no collection of the caller copies them again as the value grows, and
// hands the whole answer over at the end as a message to the caller, which takes it with its
// heap fragments as they are (the runtime's collection then copies it once, as it copies the
// result of binary_to_term/1). A decode for feed/2 of the one value its pieces make (a join)
// builds in its own env too, on the same terms; done, it gives `then` the call's term in place
// of the value, which waits in the env till the feed's answer is handed over with it (see
// quillon_decode_owned). A decode of the values wholly in a piece keeps its terms in the
// caller's heap: they are a piece's worth, and `then` splices them into its list.
struct decode_call {
    decode_job job;
    decode_then then = nullptr;  // set only by decode_call.cpp, so a term cannot choose what is called
    ErlNifEnv* env = nullptr;    // the terms made so far, till the answer is handed over
    ERL_NIF_TERM keep = 0;       // in env: what the last run gave the next, then the value
    ERL_NIF_TERM share = 0;      // in env: a join's binary, of which big strings are parts
    // unpack_all/2's job is done and its values, newest first, are being put in order: the
    // keep is {Left, InOrder}, the values still to move and the list so far.
    bool ordering = false;
    ~decode_call() {
        if (env != nullptr) enif_free_env(env);
    }
};

// A decode_call resource, and its term in *term; nullptr without memory.
[[nodiscard]] decode_call* quillon_decode_call_new(ErlNifEnv* env, ERL_NIF_TERM* term);
// The decode_call a term stands for; nullptr for any other term.
[[nodiscard]] decode_call* quillon_decode_call_of(ErlNifEnv* env, ERL_NIF_TERM term);

// A decode's next share: (Call, Kind, Input, Keep, Budget, Ctx), Keep the last run's terms when
// they wait in the caller's heap, Ctx the input when the decode has no context of its own.
constexpr int quillon_decode_arity = 6;
void quillon_decode_args(ErlNifEnv* env, ERL_NIF_TERM call_term, decode_kind kind, ERL_NIF_TERM input,
                         ERL_NIF_TERM keep, std::size_t budget, ERL_NIF_TERM ctx,
                         ERL_NIF_TERM out[quillon_decode_arity]);

// Those arguments read back, checked against the call they name.
struct decode_resume {
    decode_call* call;
    decode_kind kind;
    ErlNifBinary bytes;
    std::size_t budget;
};
[[nodiscard]] bool quillon_decode_args_read(ErlNifEnv* env, const ERL_NIF_TERM argv[], decode_resume* r);

// ---- a pack that goes on later -------------------------------------------------------------

// A paused pack call: the job, once made, until its answer is given or the resource is
// collected (its caller killed between slices, say), whichever comes first.
struct pack_slot {
    bool held;
    encode_job* job;
    std::size_t budget;  // what a slice does: counting a long list's cells writes nothing
};

// The resource of a job being paused (quillon_encode_start's memory function), made only
// then, so that a call within the budget allocates nothing. ctx: where to put the slot.
void* quillon_pack_slot_memory(void* ctx, std::size_t size);
// Lets the job go (once): its output and stacks, at the answer or in the destructor.
void quillon_pack_slot_release(pack_slot& slot);
// The slot, its job set, as a term that owns the resource from here: the collector frees it
// (and the destructor the job) once no slice's arguments refer to it.
[[nodiscard]] ERL_NIF_TERM quillon_pack_slot_term(ErlNifEnv* env, pack_slot& slot, encode_job* job,
                                                  std::size_t budget);
// The slot a term stands for, still holding its job; nullptr for any other term.
[[nodiscard]] pack_slot* quillon_pack_slot_of(ErlNifEnv* env, ERL_NIF_TERM term);

// A pack's next slice: (Job, Saved), Saved the terms the walk saved.
constexpr int quillon_pack_arity = 2;
void quillon_pack_args(ERL_NIF_TERM resource, ERL_NIF_TERM saved, ERL_NIF_TERM out[quillon_pack_arity]);

// The walk goes on with the pairs of a big map, which the caller makes in Erlang:
// {map_pairs, Map, Job, Saved}, for pack_pairs(Job, Saved, maps:to_list(Map)).
[[nodiscard]] ERL_NIF_TERM quillon_pack_pairs_wanted(ErlNifEnv* env, ERL_NIF_TERM resource, ERL_NIF_TERM saved,
                                                     ERL_NIF_TERM map);
