// The published NRLMSISE-00 coefficient arrays (generated source, see coefficients.cpp).
#pragma once

namespace nv::bodies::nrlmsise {

extern const double pt[150];  // exospheric temperature
extern const double pd[9]
                      [150];  // densities of He, O, N2, O2, Ar, H, N, O (anomalous) and the lower-boundary temperature
extern const double ps[150];  // temperature gradient at the lower boundary
extern const double pdl[2][25];    // turbopause and chemistry corrections
extern const double ptm[50];       // reference temperatures and heights
extern const double pdm[8][10];    // reference densities and mixing heights per species
extern const double ptl[4][100];   // lower-thermosphere node temperatures
extern const double pma[10][100];  // mesosphere and stratosphere node temperatures
extern const double sam[100];      // semiannual terms (unused by the model routines)
extern const double pavgm[10];     // mean middle-atmosphere node temperatures

}  // namespace nv::bodies::nrlmsise
