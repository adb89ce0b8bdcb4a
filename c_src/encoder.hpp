// Erlang term -> MessagePack bytes (raw-string dialect), written into an output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <erl_nif.h>

// pack/1's output. Small encodings stay in the inline bytes; a longer one moves into a
// runtime binary that grows in place and, trimmed to size, becomes the result itself, so
// the finished encoding is never copied once more. A write that cannot be taken (no memory,
// or past `limit`) marks the buffer failed; later writes are dropped, the walk goes on (its
// diagnostic lines are the same either way) and the call answers with an error instead of
// a binary holding part of an encoding.
struct pack_buffer {
    std::uint8_t* data;
    std::size_t size = 0;
    std::size_t room;   // bytes that fit before the slow path: capacity, bounded by limit
    std::size_t limit;  // most bytes the buffer takes; lowered only by fault-injection tests
    bool failed = false;
    bool in_binary = false;      // data is bin.data, owned until the result is made
    const void* walk = nullptr;  // the encoder's open containers, to judge the final size
    ErlNifBinary bin{};
    std::uint8_t inline_bytes[512];  // written before read: not cleared on every call

    // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): inline_bytes, see above
    explicit pack_buffer(std::size_t max_bytes = SIZE_MAX)
        : data(inline_bytes),
          room(max_bytes < sizeof inline_bytes ? max_bytes : sizeof inline_bytes),
          limit(max_bytes) {}
    pack_buffer(const pack_buffer&) = delete;
    pack_buffer& operator=(const pack_buffer&) = delete;
    ~pack_buffer() {
        if (in_binary) enif_release_binary(&bin);
    }

    // Room for n more bytes at data + size, or nullptr once the buffer has failed.
    std::uint8_t* reserve(std::size_t n) {
        if (n <= room - size) return data + size;
        return reserve_slow(n);
    }
    void append(const void* bytes, std::size_t n) {
        std::uint8_t* p = reserve(n);
        if (p == nullptr) return;
        if (n != 0) std::memcpy(p, bytes, n);
        size += n;
    }

    // Makes the result binary from what was written; false when there is no memory for it.
    [[nodiscard]] bool finish(ErlNifEnv* env, ERL_NIF_TERM* out);

private:
    std::uint8_t* reserve_slow(std::size_t n);
};

// Writes the encoding of `term` into `out`. Gives false when the term, or any term inside
// it, has no encoding; what was written by then must be dropped.
[[nodiscard]] bool msgpack_pack_erl_nif_term(pack_buffer* out, ErlNifEnv* env, ERL_NIF_TERM term);
