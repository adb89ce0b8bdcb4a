// Scratch memory for one call: a stack of plain values that starts in the object itself and
// moves to the heap only when it outgrows that, released by the destructor on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

template <typename T, std::size_t N>
class scratch_stack {
    static_assert(std::is_trivially_copyable_v<T>, "moved with memcpy");

public:
    scratch_stack() = default;
    scratch_stack(const scratch_stack&) = delete;
    scratch_stack& operator=(const scratch_stack&) = delete;
    ~scratch_stack() {
        if (base_ != inline_) std::free(base_);
    }

    [[nodiscard]] std::size_t size() const { return size_; }
    T* at(std::size_t i) { return base_ + i; }
    const T* at(std::size_t i) const { return base_ + i; }

    // Room for n more values; gives the index of the first, or SIZE_MAX without memory.
    // Pointers from at() do not survive a call that grows the stack.
    [[nodiscard]] std::size_t open(std::size_t n) {
        if (n > cap_ - size_ && !grow(n)) return SIZE_MAX;
        const std::size_t first = size_;
        size_ += n;
        return first;
    }
    void close(std::size_t first) { size_ = first; }

    // Takes over what `from` holds, which is left empty: how a call's scratch moves into the
    // state of a call that goes on later.
    void take(scratch_stack& from) {
        if (base_ != inline_) std::free(base_);
        if (from.base_ == from.inline_) {
            std::memcpy(inline_, from.inline_, from.size_ * sizeof(T));
            base_ = inline_;
        } else {
            base_ = from.base_;
        }
        size_ = from.size_;
        cap_ = from.cap_;
        from.base_ = from.inline_;
        from.size_ = 0;
        from.cap_ = N;
    }

private:
    [[nodiscard]] bool grow(std::size_t n) {
        std::size_t cap = cap_ * 2;
        if (cap - size_ < n) cap = size_ + n;
        if (cap > SIZE_MAX / sizeof(T)) return false;
        // Past the inline values, realloc: a big block then grows in place or is remapped
        // by the allocator rather than copied (a walk a million containers deep grows its
        // frames to tens of megabytes).
        T* mem;
        if (base_ != inline_) {
            mem = static_cast<T*>(std::realloc(base_, cap * sizeof(T)));
            if (mem == nullptr) return false;
        } else {
            mem = static_cast<T*>(std::malloc(cap * sizeof(T)));
            if (mem == nullptr) return false;
            std::memcpy(mem, base_, size_ * sizeof(T));
        }
        base_ = mem;
        cap_ = cap;
        return true;
    }

    T inline_[N];
    T* base_ = inline_;
    std::size_t size_ = 0;
    std::size_t cap_ = N;
};
