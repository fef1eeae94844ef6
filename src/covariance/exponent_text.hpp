// Numbers in the estimators' messages written in exponent notation the way they read best in a
// log line: mantissa, "e", the exponent without plus sign or leading zeros ("1.235e6",
// "-5.000e-3"); non-finite values as "NaN", "inf", "-inf".
#pragma once

#include <string>

namespace nv::estimation_text {

// A fixed number of digits after the point.
std::string exponent(double value, int digits);
// The fewest mantissa digits that read back to the same double ("1e-10", "1e6", "2.5e-3").
std::string shortest_exponent(double value);

}  // namespace nv::estimation_text
