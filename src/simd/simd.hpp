// Block kernels: pure functions over memory, free of the C API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrik {

// Length of the leading run of data[0..length) that holds no double quote,
// backslash or byte below 0x20, rounded down to a multiple of 4.
size_t clean_prefix_len(const uint8_t* data, size_t length);

// Index of the first double quote, backslash or byte below 0x20 in
// data[0..length), or length when there is none. Reads nothing outside the
// slice.
size_t first_special(const uint8_t* data, size_t length);

// Whether every byte of data[0..length) is below 0x80.
bool is_ascii(const uint8_t* data, size_t length);

// Whether `needle` is one of items[0..count).
bool contains_identity(const uintptr_t* items, size_t count, uintptr_t needle);

}  // namespace tavrik
