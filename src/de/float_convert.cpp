// Correctly rounded decimal-to-binary64 conversion. Three routes, the first
// that applies wins:
//  1. Clinger's fast path: a significand below 2^53 and a power of ten up to
//     10^22 are both exact doubles, so one IEEE multiplication or division
//     rounds the exact value once, correctly.
//  2. Eisel-Lemire: significands of up to 19 digits, scaled by a 128-bit
//     approximation of 5^q (pow5_table.inc); exact except for a rare
//     ambiguous product, which goes on to route 3. A longer text whose first
//     19 significant digits, and those digits plus one unit in the last
//     place, round to the same double rounds to that double too.
//  3. The decimal shifted by powers of two (Decimal below): any number of
//     digits, slow but exact.
// convert_float (float_convert.hpp) takes routes 1 and 2 inline for texts of
// up to 19 digits; convert_float_slow takes them for longer texts, and
// route 3 for the rest.
// Pure: no C API.
#include "de/float_convert.hpp"

#include <cmath>
#include <cstring>

namespace tavrik {

const Pow5 kPow5[] = {
#include "de/pow5_table.inc"
};
static_assert(sizeof kPow5 / sizeof kPow5[0] == kPow5MaxExp - kPow5MinExp + 1);

namespace {

// A decimal 0.d[0]d[1]...d[nd-1] * 10^dp (digit values, no leading or
// trailing zeros), multiplied and divided by powers of two in place until its
// integer part is the double's significand: the "simple decimal conversion"
// of Go's strconv and Wuffs. It keeps the first kCapacity digits and notes
// whether any digit it dropped was non-zero (`truncated`: the value is a hair
// above the digits kept). That decides every rounding: a value halfway
// between two doubles has at most 767 significant digits, so digits past 800
// only ever tell "exactly halfway" from "just above it".
struct Decimal {
  static constexpr int kCapacity = 800;
  // Slack for the digits that a left shift carries out in front before they
  // are moved down (2^60 has 19 digits).
  static constexpr int kSlack = 20;
  static constexpr unsigned kMaxShift = 60;  // 10 * 2^60 still fits 64 bits

  int nd = 0;
  int64_t dp = 0;
  bool truncated = false;
  uint8_t d[kCapacity + kSlack];

  void push(uint8_t digit) {
    if (nd < kCapacity) {
      d[nd++] = digit;
    } else if (digit != 0) {
      truncated = true;
    }
  }

  void trim() {
    while (nd > 0 && d[nd - 1] == 0) --nd;
    if (nd == 0) dp = 0;
  }

  // Multiplies by 2^k, k <= kMaxShift: from the last digit up, each result
  // digit written kSlack places to the right of its final place (never over
  // a digit still to be read), then the whole moved down.
  void left_shift(unsigned k) {
    uint64_t n = 0;
    int w = nd + kSlack;
    for (int r = nd - 1; r >= 0; --r) {
      n += uint64_t(d[r]) << k;
      d[--w] = static_cast<uint8_t>(n % 10);
      n /= 10;
    }
    for (; n > 0; n /= 10) d[--w] = static_cast<uint8_t>(n % 10);
    int delta = kSlack - w;  // the digits carried out in front
    int count = nd + delta;
    std::memmove(d, d + w, static_cast<size_t>(count));
    if (count > kCapacity) {
      for (int i = kCapacity; i < count; ++i) truncated |= d[i] != 0;
      count = kCapacity;
    }
    nd = count;
    dp += delta;
    trim();
  }

  // Divides by 2^k, k <= kMaxShift: long division, one digit in and one
  // out, the remainder's digits appended at the end.
  void right_shift(unsigned k) {
    int r = 0;
    int w = 0;
    uint64_t n = 0;
    // The leading digits that reach 2^k, the first quotient digit's dividend.
    for (; (n >> k) == 0; ++r) {
      if (r >= nd) {
        for (; (n >> k) == 0; ++r) n *= 10;  // nd > 0, so n > 0 here
        break;
      }
      n = n * 10 + d[r];
    }
    dp -= r - 1;
    uint64_t mask = (uint64_t(1) << k) - 1;
    for (; r < nd; ++r) {
      uint8_t next = d[r];
      d[w++] = static_cast<uint8_t>(n >> k);
      n = (n & mask) * 10 + next;
    }
    for (; n > 0; n = (n & mask) * 10) {
      uint8_t digit = static_cast<uint8_t>(n >> k);
      if (w < kCapacity) {
        d[w++] = digit;
      } else if (digit != 0) {
        truncated = true;
      }
    }
    nd = w;
    trim();
  }

  // Multiplies by 2^k for k > 0, divides by 2^-k for k < 0.
  void shift(int k) {
    if (nd == 0) return;
    for (; k > int(kMaxShift); k -= kMaxShift) left_shift(kMaxShift);
    for (; k < -int(kMaxShift); k += kMaxShift) right_shift(kMaxShift);
    if (k > 0) left_shift(static_cast<unsigned>(k));
    if (k < 0) right_shift(static_cast<unsigned>(-k));
  }

  // The integer part rounded to nearest, ties to even (dp <= 19 here).
  uint64_t rounded_integer() const {
    uint64_t n = 0;
    int64_t i = 0;
    for (; i < dp && i < nd; ++i) n = n * 10 + d[i];
    for (; i < dp; ++i) n *= 10;
    if (dp >= 0 && dp < nd) {
      bool up;
      if (d[dp] == 5 && dp + 1 == nd) {  // the digits say exactly halfway
        up = truncated || (dp > 0 && (d[dp - 1] & 1));
      } else {
        up = d[dp] >= 5;
      }
      n += up;
    }
    return n;
  }
};

// Reads a JSON float text (the grammar already checked) into `a`.
void read_decimal(const uint8_t* text, size_t length, Decimal& a) {
  const uint8_t* p = text;
  const uint8_t* end = text + length;
  if (*p == '-') ++p;
  for (; p < end && is_digit(*p); ++p) {
    if (a.nd == 0 && *p == '0') continue;  // the lone leading zero
    a.push(*p - '0');
    ++a.dp;
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p) {
      if (a.nd == 0 && *p == '0') {
        --a.dp;
      } else {
        a.push(*p - '0');
      }
    }
  }
  int64_t exponent = 0;
  if (p < end) {  // 'e' or 'E'
    ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // Saturates far beyond any exponent that could matter, and far below
    // overflow when added to a count of digits.
    for (; p < end; ++p) {
      if (exponent < 100000000000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  a.dp += exponent;
  a.trim();
}

// Route 3: the binary64 bits of the correctly rounded magnitude of `a`
// (0x7FF0000000000000 for infinity).
uint64_t decimal_to_bits(Decimal& a) {
  constexpr int kMantissaBits = 52;
  constexpr int kBias = -1023;
  // The scaling steps: kPowers[i] is the largest n with 2^n <= 10^i (and 1
  // for i = 0), so that a step by it brings i decimal places closer to
  // [0.5, 1) without passing it by more than one; 27 where i is larger.
  constexpr int kPowers[] = {1, 3, 6, 9, 13, 16, 19, 23, 26};
  constexpr int kPowerCount = sizeof kPowers / sizeof kPowers[0];
  if (a.nd == 0 || a.dp < -330) return 0;        // below 10^-331, under half the smallest subnormal
  if (a.dp > 310) return 0x7FF0000000000000ull;  // at least 10^310
  // Scale into [0.5, 1), counting the binary exponent.
  int exp2 = 0;
  while (a.dp > 0) {
    int n = a.dp >= kPowerCount ? 27 : kPowers[a.dp];
    a.shift(-n);
    exp2 += n;
  }
  while (a.dp < 0 || (a.dp == 0 && a.d[0] < 5)) {
    int n = -a.dp >= kPowerCount ? 27 : kPowers[-a.dp];
    a.shift(n);
    exp2 -= n;
  }
  --exp2;  // the value is 2a * 2^exp2, 2a in [1, 2)
  // Below the smallest normal exponent: subnormal, fewer significand bits.
  if (exp2 < kBias + 1) {
    int n = kBias + 1 - exp2;
    a.shift(-n);
    exp2 += n;
  }
  if (exp2 - kBias >= 0x7FF) return 0x7FF0000000000000ull;
  a.shift(1 + kMantissaBits);
  uint64_t mantissa = a.rounded_integer();
  if (mantissa == uint64_t(2) << kMantissaBits) {  // the rounding carried out
    mantissa >>= 1;
    ++exp2;
    if (exp2 - kBias >= 0x7FF) return 0x7FF0000000000000ull;
  }
  if (!(mantissa & (uint64_t(1) << kMantissaBits))) exp2 = kBias;  // subnormal
  return (mantissa & ((uint64_t(1) << kMantissaBits) - 1)) | static_cast<uint64_t>(exp2 - kBias) << kMantissaBits;
}

// Routes 1 and 2 for a text of more than 19 digits, on its decimal: exact
// when its significant digits fit 19 and none was dropped; else, with w its
// first 19 (zeros appended to make 19), the value lies in (w, w + 1) * 10^q
// and both ends rounding alike settle it. False when neither settles it.
bool convert_long(const Decimal& a, bool negative, double& value) {
  constexpr int kDigits = 19;
  uint64_t w = 0;
  int taken = a.nd < kDigits ? a.nd : kDigits;
  for (int i = 0; i < taken; ++i) w = w * 10 + a.d[i];
  if (a.nd <= kDigits && !a.truncated) {
    int64_t q = a.dp - taken;
    return convert_clinger(w, q, negative, value) || convert_eisel_lemire(w, q, negative, value);
  }
  for (int i = taken; i < kDigits; ++i) w *= 10;
  int64_t q = a.dp - kDigits;
  // w + 1 = 10^19 is 10^18 * 10^(q + 1), which keeps eisel_lemire's
  // significand below 10^19.
  uint64_t above = w + 1;
  int64_t above_q = q;
  if (above == 10000000000000000000ull) {
    above /= 10;
    ++above_q;
  }
  uint64_t low, high;
  if (!eisel_lemire(w, q, low) || !eisel_lemire(above, above_q, high) || low != high) return false;
  low |= static_cast<uint64_t>(negative) << 63;
  std::memcpy(&value, &low, sizeof value);
  return true;
}

}  // namespace

double convert_float_slow(NumberScan n) {
  Decimal a;
  read_decimal(n.start, n.length, a);
  double value;
  // Up to 19 digits convert_float has already tried routes 1 and 2.
  if (n.digits > 19 && convert_long(a, n.negative, value)) return value;
  uint64_t bits = decimal_to_bits(a) | static_cast<uint64_t>(n.negative) << 63;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace tavrik
