#include "pack_buffer.hpp"

#include <cstring>

#include "terms.hpp"

// NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): inline_bytes_, see the header
pack_buffer::pack_buffer(std::size_t max_bytes)
    : data_(inline_bytes_),
      room_(max_bytes < sizeof inline_bytes_ ? max_bytes : sizeof inline_bytes_),
      limit_(max_bytes) {}

// NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): inline_bytes_, see the header
pack_buffer::pack_buffer(pack_buffer&& from) noexcept
    : data_(inline_bytes_),
      size_(from.size_),
      room_(from.room_),
      limit_(from.limit_),
      failed_(from.failed_),
      in_binary_(from.in_binary_),
      bin_(from.bin_) {
    if (in_binary_) {
        data_ = bin_.data;
    } else if (size_ != 0) {
        std::memcpy(inline_bytes_, from.inline_bytes_, size_);
    }
    from.in_binary_ = false;
    from.size_ = 0;
    from.data_ = from.inline_bytes_;
    from.room_ = from.limit_ < sizeof from.inline_bytes_ ? from.limit_ : sizeof from.inline_bytes_;
}

pack_buffer::~pack_buffer() {
    if (in_binary_) enif_release_binary(&bin_);
}

std::uint8_t* pack_buffer::fail() {
    failed_ = true;
    room_ = size_;
    return nullptr;
}

std::uint8_t* pack_buffer::grow(std::size_t n, std::size_t expected_total) {
    if (failed_) return nullptr;
    if (n > limit_ - size_) return fail();
    const std::size_t want = size_ + n;
    const std::size_t cap = in_binary_ ? bin_.size : 0;
    std::size_t grown;
    if (expected_total != 0) {
        // Go to the writer's estimate at once, with a little to spare, and at least by a
        // quarter, so that a low estimate still grows geometrically.
        grown = expected_total > SIZE_MAX / 2 ? SIZE_MAX / 2 : expected_total;
        grown += grown / 16;
        if (grown < cap + cap / 4) grown = cap + cap / 4;
    } else {
        // Doubling keeps the copies of a growing encoding to about its own size in all.
        grown = cap < 4096 ? 4096 : (cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2);
    }
    if (grown < want) grown = want;
    if (grown > limit_) grown = limit_;
    if (in_binary_) {
        if (!enif_realloc_binary(&bin_, grown)) return fail();
    } else {
        if (!enif_alloc_binary(grown, &bin_)) return fail();
        if (size_ != 0) std::memcpy(bin_.data, inline_bytes_, size_);
        in_binary_ = true;
    }
    data_ = bin_.data;
    room_ = grown;
    return data_ + size_;
}

bool pack_buffer::finish(ErlNifEnv* env, ERL_NIF_TERM* out) {
    if (failed_) return false;
    if (!in_binary_) {
        // A short encoding goes into a binary made for it.
        return quillon_binary(env, size_, inline_bytes_, out);
    }
    if (bin_.size != size_ && !enif_realloc_binary(&bin_, size_)) return false;
    *out = enif_make_binary(env, &bin_);
    in_binary_ = false;  // the runtime owns it now
    return true;
}
