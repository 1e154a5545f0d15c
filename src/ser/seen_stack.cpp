#include "ser/seen_stack.hpp"

#include <cstring>

#include "simd/simd.hpp"

namespace tavrik {

SeenStack::~SeenStack() {
  if (index_) free_block(index_);
}

bool SeenStack::contains(uintptr_t id) const {
  size_t size = items_.size();
  const uintptr_t* items = items_.data();
  if (size < kInlineScan) {
    // Fewer entries than one vector round: compared one at a time, inline.
    for (size_t i = 0; i < size; ++i) {
      if (items[i] == id) return true;
    }
    return false;
  }
  if (!index_) return contains_identity(items, size, id);
  // Terminates because push() keeps at least half the slots empty.
  for (size_t slot = hash(id) & mask_;; slot = (slot + 1) & mask_) {
    if (index_[slot] == id) return true;
    if (index_[slot] == 0) return false;
  }
}

void SeenStack::push(uintptr_t id) {
  items_.push(id);
  if (index_) {
    // With 512 slots, the 257th entry triggers a rebuild, which inserts the new id too.
    if (items_.size() * 2 > mask_ + 1) rebuild_index();
    else index_insert(id);
  } else if (items_.size() > kIndexThreshold) {
    rebuild_index();
  }
}

void SeenStack::pop_indexed() {
  uintptr_t id = items_.pop();
  size_t slot = hash(id) & mask_;
  while (index_[slot] != id) slot = (slot + 1) & mask_;
  index_[slot] = 0;
}

void SeenStack::index_insert(uintptr_t id) {
  size_t slot = hash(id) & mask_;
  while (index_[slot] != 0) slot = (slot + 1) & mask_;
  index_[slot] = id;
}

// Sizes the index to at least four slots per entry and refills it from the
// stack, bottom first.
void SeenStack::rebuild_index() {
  // 65 entries need 260 slots, giving 512.
  size_t slots = 256;
  while (slots < items_.size() * 4) slots *= 2;
  if (index_) free_block(index_);
  index_ = static_cast<uintptr_t*>(checked_realloc(nullptr, slots * sizeof(uintptr_t)));
  std::memset(index_, 0, slots * sizeof(uintptr_t));
  mask_ = slots - 1;
  for (size_t i = 0; i < items_.size(); ++i) index_insert(items_[i]);
}

}  // namespace tavrik
