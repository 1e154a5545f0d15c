// Interim implementation on std::to_chars (shortest round trip).
#include "ser/float_format.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tavrik {

char* format_finite_double(double value, char* out) {
  char sci[32] = {};
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  char* p = sci;
  char* w = out;
  if (*p == '-') *w++ = *p++;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) if (*p != '.') digits[n++] = *p;
  int e = std::atoi(p + 1);
  (void)res;
  while (n > 1 && digits[n - 1] == '0') --n;
  if (n == 1 && digits[0] == '0') { std::memcpy(w, "0.0", 3); return w + 3; }
  if (e >= -5 && e <= 15) {
    if (n <= e + 1) {
      std::memcpy(w, digits, n); w += n;
      for (int k = 0; k < e + 1 - n; ++k) *w++ = '0';
      *w++ = '.'; *w++ = '0';
    } else if (e >= 0) {
      std::memcpy(w, digits, e + 1); w += e + 1; *w++ = '.';
      std::memcpy(w, digits + e + 1, n - e - 1); w += n - e - 1;
    } else {
      *w++ = '0'; *w++ = '.';
      for (int k = 0; k < -e - 1; ++k) *w++ = '0';
      std::memcpy(w, digits, n); w += n;
    }
    return w;
  }
  *w++ = digits[0];
  if (n > 1) { *w++ = '.'; std::memcpy(w, digits + 1, n - 1); w += n - 1; }
  *w++ = 'e'; *w++ = e < 0 ? '-' : '+';
  int a = std::abs(e);
  if (a >= 100) *w++ = char('0' + a / 100);
  if (a >= 10) *w++ = char('0' + a / 10 % 10);
  *w++ = char('0' + a % 10);
  return w;
}

}  // namespace tavrik
