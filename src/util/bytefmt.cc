// Byte counts as text.
#include "util/bytefmt.h"

#include <cstdio>
#include <string_view>

namespace tandrel::util {

std::string ByteSize(uint64_t n) {
  if (n == 0) return "0B";
  struct Unit {
    uint64_t size;
    char letter;
  };
  static constexpr Unit kUnits[] = {{1ull << 60, 'E'}, {1ull << 50, 'P'}, {1ull << 40, 'T'},
                                    {1ull << 30, 'G'}, {1ull << 20, 'M'}, {1ull << 10, 'K'},
                                    {1, 'B'}};
  Unit unit = kUnits[6];
  for (const Unit& u : kUnits) {
    if (n >= u.size) {
      unit = u;
      break;
    }
  }
  double value = static_cast<double>(n) * (1.0 / static_cast<double>(unit.size));
  // printf rounds the exact binary value to the nearest, ties to even.
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%.1f", value);
  std::string text(buf, static_cast<size_t>(len));
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  text += unit.letter;
  return text;
}

}  // namespace tandrel::util
