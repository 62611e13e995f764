#include "transport/duration_text.hpp"

#include <cstdint>

namespace transport {
namespace {

// Appends value / 10^digits as ".ddd" with trailing zeros dropped (nothing when the
// fraction is zero) and returns value / 10^digits.
uint64_t appendFraction(std::string& reversed, uint64_t value, int digits) {
  bool printing = false;
  for (int i = 0; i < digits; ++i) {
    const char digit = static_cast<char>('0' + value % 10);
    printing = printing || digit != '0';
    if (printing) reversed.push_back(digit);
    value /= 10;
  }
  if (printing) reversed.push_back('.');
  return value;
}

void appendInteger(std::string& reversed, uint64_t value) {
  do {
    reversed.push_back(static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value > 0);
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  // The magnitude as unsigned, so that the most negative count is not overflowed.
  uint64_t u = count < 0 ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  // Built back to front, as each step peels off the lowest unit.
  std::string r;
  if (u < 1'000'000'000) {
    r.push_back('s');
    int digits = 0;
    if (u < 1'000) {
      r.push_back('n');
    } else if (u < 1'000'000) {
      r.append("\xb5\xc2");  // "µ" (U+00B5), reversed byte order
      digits = 3;
    } else {
      r.push_back('m');
      digits = 6;
    }
    u = appendFraction(r, u, digits);
    appendInteger(r, u);
  } else {
    r.push_back('s');
    u = appendFraction(r, u, 9);
    appendInteger(r, u % 60);
    u /= 60;
    if (u > 0) {
      r.push_back('m');
      appendInteger(r, u % 60);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        appendInteger(r, u);
      }
    }
  }
  if (count < 0) r.push_back('-');
  return {r.rbegin(), r.rend()};
}

}  // namespace transport
