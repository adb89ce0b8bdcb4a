// The growing output binary of a pack call. It knows nothing of terms or of the walk that
// fills it: the writer asks for room, writes, and commits what it wrote.
//
// Small encodings stay in the inline bytes; a longer one moves into a runtime binary that
// grows in place and, trimmed to size, becomes the result itself, so the finished encoding
// is never copied once more. Room that cannot be had (no memory, or past max_bytes) marks
// the buffer failed: from then on no room is given and finish() fails, so a caller never
// answers with a binary holding part of an encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

struct pack_buffer {
    // max_bytes: the most bytes the buffer takes; lowered only by fault-injection tests.
    explicit pack_buffer(std::size_t max_bytes = SIZE_MAX);
    // Takes over what `from` holds, which is left empty: the runtime binary changes hands,
    // inline bytes are copied.
    pack_buffer(pack_buffer&& from) noexcept;
    pack_buffer(const pack_buffer&) = delete;
    pack_buffer& operator=(const pack_buffer&) = delete;
    ~pack_buffer();

    // Room for n more bytes at the end, or nullptr when the buffer has to grow first (or
    // has failed).
    std::uint8_t* room_for(std::size_t n) { return n <= room_ - size_ ? data_ + size_ : nullptr; }

    // Grows so that n more bytes fit and gives their room. expected_total is the writer's
    // estimate of the final size (0: no idea, and the capacity doubles). nullptr once the
    // buffer has failed.
    std::uint8_t* grow(std::size_t n, std::size_t expected_total);

    // n bytes were written at the room given.
    void commit(std::size_t n) { size_ += n; }

    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] std::size_t size() const { return size_; }

    // Makes the result binary from what was written; false when the buffer failed or there
    // is no memory for the result.
    [[nodiscard]] bool finish(ErlNifEnv* env, ERL_NIF_TERM* out);

private:
    std::uint8_t* fail();

    std::uint8_t* data_;
    std::size_t size_ = 0;
    std::size_t room_;   // bytes that fit before grow() is needed: capacity, bounded by limit_
    std::size_t limit_;  // most bytes the buffer takes
    bool failed_ = false;
    bool in_binary_ = false;  // data_ is bin_.data, owned until the result is made
    ErlNifBinary bin_{};
    std::uint8_t inline_bytes_[512];  // written before read: not cleared on every call
};
