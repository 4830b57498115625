#include "util/time.hpp"

#include "util/text.hpp"

namespace kestrova {
namespace {

struct CivilTime {
  long long year;
  unsigned month, day, hour, minute, second;
};

// The calendar date of a day count since 1970-01-01 in the proleptic Gregorian
// calendar (eras of 400 years, each of 146097 days).
CivilTime civil(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto seconds_since_epoch = duration_cast<seconds>(when.time_since_epoch()).count();
  long long days = seconds_since_epoch / 86400;
  long long rest = seconds_since_epoch % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest % 3600 / 60),
          static_cast<unsigned>(rest % 60)};
}

}  // namespace

std::string utc_rfc3339(std::chrono::system_clock::time_point when) {
  CivilTime t = civil(when);
  return strformat("%04lld-%02u-%02uT%02u:%02u:%02uZ", t.year, t.month, t.day, t.hour, t.minute,
                   t.second);
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  CivilTime t = civil(when);
  return strformat("%04lld%02u%02uT%02u%02u%02uZ", t.year, t.month, t.day, t.hour, t.minute,
                   t.second);
}

}  // namespace kestrova
