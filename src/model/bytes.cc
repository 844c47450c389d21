// Short byte-size texts. Pure; any thread.
#include "model/bytes.h"

#include <fmt/format.h>

namespace tandrel::model {

std::string FormatBytes(uint64_t n) {
  if (n == 0) return "0B";
  static constexpr struct {
    int shift;
    char unit;
  } kUnits[] = {{60, 'E'}, {50, 'P'}, {40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}, {0, 'B'}};
  // Units run largest first, so the first shift n reaches picks the unit: 1536 passes 1<<10, gives
  // 1.5 and "1.5K"; 1024 gives "1.0", trimmed to "1K". The last row matches every nonzero n.
  for (const auto& u : kUnits) {
    if (n >= (uint64_t{1} << u.shift)) {
      double value = static_cast<double>(n) * (1.0 / static_cast<double>(uint64_t{1} << u.shift));
      std::string text = fmt::format("{:.1f}", value);
      if (text.ends_with(".0")) text.resize(text.size() - 2);
      return text + u.unit;
    }
  }
  return "0B";
}

}  // namespace tandrel::model
