// The bounds on the work one request may ask for, in one place. A window's sample count, the
// states of a whole request (satellites times epochs) and the steps of one integration are
// checked before anything is allocated or stepped, so a mistyped step (1e-9 s instead of 1 s)
// is refused at once with its figures instead of exhausting memory or running for days.
//
// The values sit far above any real use: 50 million epochs is a sample every second for a year
// and a half (some 6 GB of states for one satellite); 100 million states is a catalogue of
// 30,000 objects over two days at 60 s (some 12 GB); a billion integration steps is a 1 s step
// for 30 years.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "time/modified_julian_date.hpp"

namespace nv {

// Grid epochs (samples) of one satellite's window.
inline constexpr std::uint64_t MAX_WINDOW_EPOCHS = 50'000'000;
// States of one request over all of its satellites.
inline constexpr std::uint64_t MAX_REQUEST_STATES = 100'000'000;
// Steps of one integration run.
inline constexpr std::uint64_t MAX_INTEGRATION_STEPS = 1'000'000'000;
// Particles or members of one ensemble filter's cloud: each is flown on its own integration, so a
// million is already hours of work; an unchecked count would be allocated inside pool workers.
inline constexpr std::uint64_t MAX_ENSEMBLE_MEMBERS = 1'000'000;
// Element sets of one object's history stitched into one ephemeris: each is a copied record and
// a propagation of its stretch. A hundred thousand is a set every hour for eleven years, far past
// what any catalogue keeps of one object, so a longer list is refused by its length before a
// single set is read.
inline constexpr std::size_t MAX_ELEMENT_SETS_PER_OBJECT = 100'000;
// Samples one Gauss-Jackson dense walk may record: it reserves for its smallest possible step.
inline constexpr std::size_t MAX_WALK_SAMPLES = std::size_t{1} << 22;
// Samples of one shared force-epoch cache (144 bytes each): a year at a 30 s step. A longer
// window is cached from its start and its later epochs are computed as they come, so a ten-year
// window or a one-second step does not hold gigabytes for one satellite.
inline constexpr std::size_t MAX_FORCE_CACHE_SAMPLES = std::size_t{1} << 20;

// Member pairs one close-approach or proximity screen may search: all pairs of some 63,000
// members, or a catalogue of 40,000 against 50,000. Each pair is a search, and the members'
// arcs over the window are cached first, so a larger screen is refused before either.
inline constexpr std::uint64_t MAX_SCREEN_PAIRS = 2'000'000'000;

// Epochs of a grid over a window of `span_s` seconds at `step_s`: ceil(span / step) + 1 for a
// positive finite span and step, 1 otherwise; saturating at UINT64_MAX (a non-finite quotient
// included).
std::uint64_t window_epoch_count(double span_s, double step_s);

// The refusal text when `epochs` per satellite or `epochs` x `satellites` states pass their
// bounds: "A window of {epochs} epochs exceeds the limit of {bound} epochs per satellite" or
// "A request of {states} states ({satellites} satellites x {epochs} epochs) exceeds the limit of
// {bound} states per request". Nothing when within both.
std::optional<std::string> window_size_refusal(std::uint64_t epochs, std::uint64_t satellites);

// The refusal text when `states` cached over `satellites` satellites of different spans pass
// MAX_REQUEST_STATES: "A request of {states} states over {satellites} satellites exceeds the
// limit of {bound} states per request". Nothing when within it.
std::optional<std::string> request_states_refusal(std::uint64_t states, std::uint64_t satellites);

// Days one analysis window may span: close-approach, proximity and maneuver searches, screens of
// a constellation, coverage grids, sensor placement and plot columns. Their work grows with the
// span whatever the step, and a window from a mistyped epoch (MJD 0, a century on) would run for
// hours; a year is the scheduling horizon's bound too. A longer study is split into windows.
inline constexpr double MAX_WINDOW_SPAN_DAYS = 366.0;

// end − start in days, as the difference of the fractional day numbers as stored (without
// time-system conversion: seconds of difference never matter against a bound of days, and an
// epoch outside the time tables is measured too).
double window_span_days(const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// The refusal text when [start, end] spans more than MAX_WINDOW_SPAN_DAYS (window_span_days):
// "end must be at most 366 days after start; got {days} days". Nothing otherwise (a reversed
// window has its own error).
std::optional<std::string> window_span_refusal(const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// The refusal text when `days` (in either direction) passes MAX_WINDOW_SPAN_DAYS: "{argument}
// must be at most 366 days{reference}; got {days} days", naming the argument that sets the span
// (`reference` such as " after start", empty or with its leading space). Nothing otherwise.
std::optional<std::string> span_days_refusal(std::string_view argument, std::string_view reference, double days);

// The refusal text when a screen of `first` members (within itself when `second` is nothing,
// else against `second` members) passes MAX_SCREEN_PAIRS: "A screen of {pairs} pairs ({first}
// members) exceeds the limit of {bound} pairs per screen", or "({first} x {second} members)".
std::optional<std::string> screen_pairs_refusal(std::uint64_t first, std::optional<std::uint64_t> second);

// The refusal text when integrating `span_s` seconds at steps of `step_s` would take more than
// MAX_INTEGRATION_STEPS steps: "A propagation of {steps} steps ({span} s at a step of {step} s)
// exceeds the limit of {bound} integration steps". Nothing otherwise.
std::optional<std::string> integration_steps_refusal(double span_s, double step_s);

}  // namespace nv
