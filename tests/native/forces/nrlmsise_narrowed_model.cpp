// The CPU NRLMSISE-00 compiled a second time, in its own namespace, over the coefficient arrays
// narrowed to 32 bits as the device receives them: the reference that isolates the device's
// arithmetic from the narrowing when the two are compared.
//
// The model source is included with its namespace renamed; the real coefficient header comes
// first, so the model's own include of it adds nothing and its unqualified names find the
// narrowed arrays below.
#include "forces/atmosphere/nrlmsise/coefficients.hpp"

namespace nv::bodies::nrlmsise_narrowed {
double pt[150];
double pd[9][150];
double ps[150];
double pdl[2][25];
double ptm[50];
double pdm[8][10];
double ptl[4][100];
double pma[10][100];
double sam[100];
double pavgm[10];
}  // namespace nv::bodies::nrlmsise_narrowed

#define nrlmsise nrlmsise_narrowed
#include "forces/atmosphere/nrlmsise/model.cpp"  // NOLINT(bugprone-suspicious-include)
#undef nrlmsise

#include <type_traits>
#include <vector>

namespace nv::py {

namespace {

template <class T, std::size_t N>
void narrow(const T (&from)[N], T (&to)[N]) {
  if constexpr (std::is_array_v<T>) {
    for (std::size_t i = 0; i < N; ++i) narrow(from[i], to[i]);
  } else {
    for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<double>(static_cast<float>(from[i]));
  }
}

// Filled before the first evaluation, whose first use also fixes the model's phase tables.
bool narrowed_ready = [] {
  namespace a = nv::bodies::nrlmsise;
  namespace b = nv::bodies::nrlmsise_narrowed;
  narrow(a::pt, b::pt);
  narrow(a::pd, b::pd);
  narrow(a::ps, b::ps);
  narrow(a::pdl, b::pdl);
  narrow(a::ptm, b::ptm);
  narrow(a::pdm, b::pdm);
  narrow(a::ptl, b::ptl);
  narrow(a::pma, b::pma);
  narrow(a::sam, b::sam);
  narrow(a::pavgm, b::pavgm);
  return true;
}();

}  // namespace

// kg/m^3 of the narrowed model with every switch on and the ap history, for records of 16 values:
// day of year, seconds, altitude, latitude, longitude, local solar time, F10.7a, F10.7, daily Ap,
// seven ap values.
std::vector<double> nrlmsise_narrowed_densities(const std::vector<double>& records) {
  (void)narrowed_ready;
  namespace m = nv::bodies::nrlmsise_narrowed;
  const auto switches = m::Switches::standard();
  std::vector<double> out;
  for (std::size_t at = 0; at + 16 <= records.size(); at += 16) {
    const double* r = records.data() + at;
    m::ModelInput in;
    in.day_of_year = static_cast<int>(r[0]);
    in.seconds_of_day = r[1];
    in.altitude_km = r[2];
    in.latitude_deg = r[3];
    in.longitude_deg = r[4];
    in.local_solar_time_h = r[5];
    in.f107a = r[6];
    in.f107 = r[7];
    in.ap_daily = r[8];
    for (int i = 0; i < 7; ++i) in.ap_history[i] = r[9 + i];
    out.push_back(m::mass_density_kg_m3(m::evaluate(in, switches), switches));
  }
  return out;
}

}  // namespace nv::py
