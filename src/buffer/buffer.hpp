// Growable storage shared by the encoder and the decoder: ByteBuffer (bytes of
// JSON text) and WorkStack (the explicit stack of frames that replaces
// recursion). Both live on the interpreter allocator, so they are used only
// with the interpreter lock held. Running out of memory ends the process.
// The header is free of the C API (the allocator is reached through
// buffer.cpp), so that the pure kernels built on it can be checked alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/checks.hpp"

namespace tavrik {

// Abort with "capacity overflow" (a size beyond the address space).
[[noreturn]] void capacity_overflow();
// Abort with "memory allocation of {bytes} bytes failed".
[[noreturn]] void allocation_failed(size_t bytes);

// Allocates (old == nullptr) or resizes a block on the interpreter allocator;
// never returns nullptr.
void* checked_realloc(void* old, size_t bytes);
// Returns a block from checked_realloc to the interpreter allocator.
void free_block(void* block);

// A growable byte vector. Empty buffers hold no allocation.
struct ByteBuffer {
  size_t capacity = 0;
  uint8_t* data = nullptr;
  size_t length = 0;

  ByteBuffer() = default;
  // A buffer that starts in the caller's `scratch` (which must outlive it),
  // so that a short text allocates nothing of its own, and moves to the
  // allocator when the text outgrows it.
  static ByteBuffer with_scratch(uint8_t* scratch, size_t size) {
    ByteBuffer buffer;
    buffer.data = scratch;
    buffer.capacity = size;
    buffer.in_scratch_ = true;
    return buffer;
  }
  // Storage that an owner keeps for a buffer (the encoder keeps it in its
  // result object): returns room for `capacity` bytes that holds the
  // `length` bytes at `data` (the first time, the scratch), or nullptr when
  // there is no memory for it. The owner frees it.
  using Regrow = uint8_t* (*)(void* owner, const uint8_t* data, size_t length, size_t capacity);
  // A buffer that starts in `scratch`, as with_scratch() makes it, and then
  // grows in the storage that `regrow` gives.
  static ByteBuffer with_storage(uint8_t* scratch, size_t size, Regrow regrow, void* owner) {
    ByteBuffer buffer = with_scratch(scratch, size);
    buffer.regrow_ = regrow;
    buffer.owner_ = owner;
    return buffer;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : capacity(std::exchange(other.capacity, 0)),
        data(std::exchange(other.data, nullptr)),
        length(std::exchange(other.length, 0)),
        regrow_(std::exchange(other.regrow_, nullptr)),
        owner_(std::exchange(other.owner_, nullptr)),
        in_scratch_(std::exchange(other.in_scratch_, false)) {}
  ~ByteBuffer() { release(); }

  // Makes room for n more bytes: capacity becomes max(2 * capacity, length + n, 8).
  void reserve(size_t n) {
    if (capacity - length < n) grow(n);
  }
  // Moves the buffer to other storage that its owner made (with_storage),
  // which holds the same text and room.
  void move_to(uint8_t* storage) {
    TAVRIK_ASSERT(regrow_ && !in_scratch_);
    data = storage;
  }
  // Appends one byte; a full buffer grows to max(2 * capacity, 8).
  void push(uint8_t byte) {
    if (length == capacity) grow(1);
    data[length++] = byte;
  }
  // Appends n bytes after one reservation.
  void append(const void* bytes, size_t n) {
    reserve(n);
    append_reserved(bytes, n);
  }
  // Appends n bytes that an earlier reserve() made room for. Short runs (the
  // common case: keys, small strings, numbers) are copied inline with at most
  // two overlapping moves instead of a call into the C library.
  void append_reserved(const void* bytes, size_t n) {
    TAVRIK_ASSERT(capacity - length >= n);
    const uint8_t* src = static_cast<const uint8_t*>(bytes);
    uint8_t* dst = data + length;
    length += n;
    if (n >= 8 && n <= 16) {
      copy_word<uint64_t>(dst, src);
      copy_word<uint64_t>(dst + n - 8, src + n - 8);
    } else if (n > 16 && n <= 32) {
      copy_word<Block16>(dst, src);
      copy_word<Block16>(dst + n - 16, src + n - 16);
    } else if (n >= 4 && n < 8) {
      copy_word<uint32_t>(dst, src);
      copy_word<uint32_t>(dst + n - 4, src + n - 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
      std::memcpy(dst, src, n);
    }
  }
  void push_reserved(uint8_t byte) {
    TAVRIK_ASSERT(length < capacity);
    data[length++] = byte;
  }
  // The write position, for kernels that write through a raw pointer after a
  // reservation and then call set_end().
  uint8_t* end() { return data + length; }
  // Sets the length from a raw write position within the reserved space.
  void set_end(uint8_t* at) {
    TAVRIK_ASSERT(at >= data && static_cast<size_t>(at - data) <= capacity);
    length = static_cast<size_t>(at - data);
  }

  void release() {
    if (data && !in_scratch_ && !regrow_) free_block(data);
    data = nullptr;
    capacity = length = 0;
    in_scratch_ = false;
  }

 private:
  struct Block16 {
    uint8_t bytes[16];
  };
  template <class Word>
  static void copy_word(uint8_t* dst, const uint8_t* src) {
    Word w;
    std::memcpy(&w, src, sizeof w);
    std::memcpy(dst, &w, sizeof w);
  }
  [[gnu::noinline, gnu::cold]] void grow(size_t n);

  Regrow regrow_ = nullptr;
  void* owner_ = nullptr;
  bool in_scratch_ = false;  // data is the caller's scratch
};

// The explicit stack of frames. The first MinFrames frames live inside the
// object itself (shallow documents then allocate nothing); beyond that the
// frames move to the allocator and grow to 2 * capacity. Frames must be
// trivially relocatable (they are plain records holding raw pointers); the
// stack itself is neither copied nor moved.
template <class Frame, size_t MinFrames>
class WorkStack {
 public:
  WorkStack() {}  // user-provided: value-initialising an owner leaves the inline frames unzeroed
  WorkStack(const WorkStack&) = delete;
  WorkStack& operator=(const WorkStack&) = delete;
  ~WorkStack() { free_storage(); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Frame& top() {
    TAVRIK_ASSERT(size_ > 0);
    return frames_[size_ - 1];
  }
  Frame& operator[](size_t i) {
    TAVRIK_ASSERT(i < size_);
    return frames_[i];
  }
  Frame* data() { return frames_; }
  const Frame* data() const { return frames_; }

  [[gnu::always_inline]] void push(const Frame& frame) {
    if (size_ == capacity_) [[unlikely]]
      grow();
    frames_[size_++] = frame;
  }
  // Makes room for one more frame and returns it for the caller to fill in
  // field by field: a frame built whole and then copied in is stored and
  // loaded again in pieces of different sizes, which stalls the copy.
  [[gnu::always_inline]] Frame& push_slot() {
    if (size_ == capacity_) [[unlikely]]
      grow();
    return frames_[size_++];
  }
  Frame pop() {
    TAVRIK_ASSERT(size_ > 0);
    return frames_[--size_];
  }
  // Drops the frames from index n on (the caller has taken them over).
  void truncate(size_t n) {
    TAVRIK_ASSERT(n <= size_);
    size_ = n;
  }

  // Returns allocated frames to the allocator; the stack is left empty.
  void free_storage() {
    if (frames_ != inline_frames()) free_block(frames_);
    frames_ = inline_frames();
    size_ = 0;
    capacity_ = MinFrames;
  }

 private:
  Frame* inline_frames() { return reinterpret_cast<Frame*>(inline_); }

  [[gnu::noinline]] void grow() {
    size_t want = capacity_ * 2;
    if (want > PTRDIFF_MAX / sizeof(Frame)) capacity_overflow();
    if (frames_ == inline_frames()) {
      Frame* moved = static_cast<Frame*>(checked_realloc(nullptr, want * sizeof(Frame)));
      std::memcpy(static_cast<void*>(moved), inline_, sizeof inline_);
      frames_ = moved;
    } else {
      frames_ = static_cast<Frame*>(checked_realloc(frames_, want * sizeof(Frame)));
    }
    capacity_ = want;
  }

  static_assert(MinFrames > 0);
  alignas(Frame) unsigned char inline_[MinFrames * sizeof(Frame)];
  Frame* frames_ = inline_frames();
  size_t size_ = 0;
  size_t capacity_ = MinFrames;
};

}  // namespace tavrik
