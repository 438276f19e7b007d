// Dates of the proleptic Gregorian calendar as days since 1970-01-01.
#pragma once

#include <cstdint>

namespace precuro::core {

// Days from 1970-01-01 to y-m-d (H. Hinnant's days_from_civil); any year,
// months 1-12, days as given (not checked against the month).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017 &&
              days_from_civil(1969, 12, 31) == -1);

}  // namespace precuro::core
