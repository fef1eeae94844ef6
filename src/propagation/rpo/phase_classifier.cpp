/*
 * Turns a relative trajectory into classified stays within a range. The boundary becomes the
 * maximum range of otherwise default constraints, the window scan finds where the trajectory meets
 * them, and each window's length decides its class. A failed scan passes its error on.
 */
#include "propagation/rpo/phase_classifier.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/rpo/trajectory_scans.hpp"

namespace nv {

std::string RPOStay::repr() const {
  return fmt::format("RPOStay(dwell={} s, proximity_operations={})", seconds_text(dwell()),
                     is_proximity_operations ? "True" : "False");
}

std::expected<std::vector<RPOStay>, Error> RPOPhaseClassifier::classify(const RelativeTrajectory& trajectory,
                                                                        const Ephemeris& chief, double step) const {
  RPOConstraints boundary;
  boundary.maximum_range = range_boundary;
  const double threshold = dwell_threshold().in_seconds();
  const auto windows = scan_condition_windows(trajectory, chief, boundary, step);
  if (!windows) return std::unexpected(windows.error());
  return guarded_scan([&]() -> std::expected<std::vector<RPOStay>, Error> {
    std::vector<RPOStay> stays;
    stays.reserve(windows->size());
    // The comparison is inclusive: a ratio of 0.5 and a period of 6000 s give a threshold of 3000
    // s, so a stay of exactly 3000 s counts as proximity operations.
    for (const RPOWindow& w : *windows)
      stays.push_back(RPOStay{w.start_epoch, w.end_epoch, threshold <= (w.end_epoch - w.start_epoch).in_seconds()});
    return stays;
  });
}

std::string RPOPhaseClassifier::repr() const {
  return fmt::format("RPOPhaseClassifier(range_boundary={}, dwell_ratio={})", format_display(range_boundary),
                     format_display(dwell_ratio));
}

}  // namespace nv
