// The cycle check's stack: identities of the containers open around the value
// being written, and of values whose hook call is in progress. The entries
// hold no references: every object on it is kept alive by the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer/buffer.hpp"

namespace tavrik {

// Shallow stacks are scanned linearly; once the stack has been deeper than
// kIndexThreshold an open-addressing index of the same identities is kept
// beside it, so deep nesting stays linear. Entries are never duplicated (a
// duplicate is a cycle) and are removed in LIFO order, which lets a removal
// simply empty its index slot.
class SeenStack {
 public:
  static constexpr size_t kIndexThreshold = 64;
  // Below this many entries a linear scan beats the vector scan's set-up.
  static constexpr size_t kInlineScan = 16;
  static_assert(kInlineScan <= kIndexThreshold);

  SeenStack() = default;
  SeenStack(const SeenStack&) = delete;
  SeenStack& operator=(const SeenStack&) = delete;
  ~SeenStack();

  bool contains(uintptr_t id) const;
  void push(uintptr_t id);
  // Pushes `id` and returns true, or returns false when it is already on the
  // stack (a cycle). Shallow stacks without an index take the inline path.
  bool enter(uintptr_t id) {
    size_t size = items_.size();
    if (!index_ && size < kInlineScan) [[likely]] {
      const uintptr_t* items = items_.data();
      for (size_t i = 0; i < size; ++i) {
        if (items[i] == id) return false;
      }
      items_.push(id);  // at most kInlineScan entries: below kIndexThreshold, no index needed
      return true;
    }
    if (contains(id)) return false;
    push(id);
    return true;
  }
  // Removes the top identity.
  void pop() {
    if (!index_) [[likely]] {
      items_.pop();
      return;
    }
    pop_indexed();
  }

 private:
  void pop_indexed();
  static size_t hash(uintptr_t id) { return static_cast<size_t>((id >> 4) * 0x9E3779B97F4A7C15ull >> 20); }
  void index_insert(uintptr_t id);
  void rebuild_index();

  WorkStack<uintptr_t, 4> items_;
  uintptr_t* index_ = nullptr;  // open addressing, 0 for an empty slot
  size_t mask_ = 0;             // index slots - 1
};

}  // namespace tavrik
