// Test-only library, module quillon_test_nif, loaded by test/quillon_test_nif.erl and never
// shipped: entries that reach paths no well-formed call of the shipped modules can reach,
// built from the same encoder and decoder.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <erl_nif.h>

#include "answers.hpp"

namespace {

// pack/1 with an output buffer that refuses to hold more than Limit bytes, as a buffer does
// whose memory has run out.
ERL_NIF_TERM test_pack_limited(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    ErlNifUInt64 limit = 0;
    if (!enif_get_uint64(env, argv[1], &limit)) return enif_make_badarg(env);
    pack_buffer out(static_cast<std::size_t>(limit));
    return quillon_pack_legacy(env, argv[0], out);
}

// ---- capturing the C library's stdout ---------------------------------------------------
//
// The library prints its diagnostic lines with printf, that is into the C stream stdout.
// stdout_redirect/0 points that stream at a buffer in memory and stdout_restore/0 points it
// back and answers what was printed meanwhile, so that the suite can read the lines and
// keep them off the console. File descriptor 1 is left alone: the VM writes its own output
// (EUnit's report) there directly, and a redirection of the descriptor would catch that
// too. glibc lets a program assign to stdout. These entries use nothing of the codec.
//
// Every call that prints must be over before stdout_restore/0, which closes the stream.

pthread_mutex_t capture_lock = PTHREAD_MUTEX_INITIALIZER;
FILE* capture_saved_stdout = nullptr;  // the stream stdout was, while captured
FILE* capture_stream = nullptr;        // nullptr when not captured
char* capture_data = nullptr;          // open_memstream's buffer
std::size_t capture_size = 0;

ERL_NIF_TERM capture_error(ErlNifEnv* env, const char* reason) {
    return enif_make_tuple2(env, enif_make_atom(env, "error"), enif_make_atom(env, reason));
}

// stdout_redirect() -> ok | {error, busy} | {error, enomem}
// busy: a capture is open already.
ERL_NIF_TERM test_stdout_redirect(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM* /*argv*/) {
    pthread_mutex_lock(&capture_lock);
    const char* error = nullptr;
    if (capture_stream != nullptr) {
        error = "busy";
    } else {
        // What was printed before belongs where stdout pointed then: with stdout a pipe
        // or a file it may still sit in the stream's buffer.
        (void)std::fflush(stdout);
        capture_stream = open_memstream(&capture_data, &capture_size);
        if (capture_stream == nullptr) {
            error = "enomem";
        } else {
            capture_saved_stdout = stdout;
            stdout = capture_stream;
        }
    }
    pthread_mutex_unlock(&capture_lock);
    return error == nullptr ? enif_make_atom(env, "ok") : capture_error(env, error);
}

// stdout_restore() -> Binary | {error, not_redirected} | {error, enomem}
// Binary: every byte printed to stdout since stdout_redirect(). The capture is over in
// every case.
ERL_NIF_TERM test_stdout_restore(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM* /*argv*/) {
    pthread_mutex_lock(&capture_lock);
    if (capture_stream == nullptr) {
        pthread_mutex_unlock(&capture_lock);
        return capture_error(env, "not_redirected");
    }
    stdout = capture_saved_stdout;
    capture_saved_stdout = nullptr;
    // Closing the stream writes out its buffer and sets capture_data and capture_size.
    const bool closed = std::fclose(capture_stream) == 0;
    capture_stream = nullptr;
    ERL_NIF_TERM result;
    unsigned char* bytes = closed ? enif_make_new_binary(env, capture_size, &result) : nullptr;
    if (bytes != nullptr && capture_size > 0) std::memcpy(bytes, capture_data, capture_size);
    std::free(capture_data);
    capture_data = nullptr;
    capture_size = 0;
    pthread_mutex_unlock(&capture_lock);
    return bytes != nullptr ? result : capture_error(env, "enomem");
}

ErlNifFunc test_funcs[] = {
    {"pack_limited", 2, test_pack_limited, 0},
    {"stdout_redirect", 0, test_stdout_redirect, 0},
    {"stdout_restore", 0, test_stdout_restore, 0},
};

// The encoder reads its atoms from the library's table, as in the shipped libraries.
int test_load(ErlNifEnv* env, void** priv, ERL_NIF_TERM /*info*/) {
    return quillon_atom_table_load(env, priv) ? 0 : 1;
}

}  // namespace

ERL_NIF_INIT(quillon_test_nif, test_funcs, test_load, nullptr, nullptr, quillon_atom_table_unload)
