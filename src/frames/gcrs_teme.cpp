// GCRS ↔ TEME: the CIO chain to ITRF, then the classical chain with finals 1980 data.
#include <utility>

#include "frames/gcrs.hpp"
#include "frames/teme.hpp"

namespace nv::frames {

// The priority steers the CIO leg alone; the classical leg takes no priority.
std::expected<StatePair, Error> gcrs_to_teme(const ModifiedJulianDate& epoch, const StatePair& gcrs,
                                             PerformancePriority priority) {
  // One UTC reading feeds both table look-ups, so the two legs share the same instant and the same
  // UT1 shift inside a leap second.
  auto reading = utc_reading(epoch);
  if (!reading) return std::unexpected(std::move(reading.error()));
  auto eop = cio_eop_at(*reading);
  if (!eop) return std::unexpected(std::move(eop.error()));
  auto teme = itrf_to_teme(gcrs_to_itrf_at(*eop, gcrs, priority), utc_day(*reading));
  if (!teme) return std::unexpected(Error::from(teme.error()));
  return *teme;
}

std::expected<StatePair, Error> teme_to_gcrs(const ModifiedJulianDate& epoch, const StatePair& teme,
                                             PerformancePriority priority) {
  auto reading = utc_reading(epoch);
  if (!reading) return std::unexpected(std::move(reading.error()));
  // The legs run in reverse here, so when both tables fail the caller gets the finals 1980 error,
  // whereas gcrs_to_teme reports the 2000A one.
  auto itrf = teme_to_itrf(teme, utc_day(*reading));
  if (!itrf) return std::unexpected(Error::from(itrf.error()));
  auto eop = cio_eop_at(*reading);
  if (!eop) return std::unexpected(std::move(eop.error()));
  return itrf_to_gcrs_at(*eop, *itrf, priority);
}

}  // namespace nv::frames
