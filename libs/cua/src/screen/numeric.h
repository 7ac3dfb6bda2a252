// Float-to-integer conversions that never overflow: truncation toward zero,
// NaN gives 0, values beyond the target range saturate.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace cua::screen {

template <class Int>
Int saturating_truncate(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (t >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(t);
}

}  // namespace cua::screen
