// The state-record classes of `norvane.elements`: include this wherever a binding takes or
// returns a vector, a state or an element set.
#pragma once

#include "bindings/core/instance.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "elements/equinoctial.hpp"
#include "elements/keplerian_state.hpp"
#include "elements/orbit_plot.hpp"
#include "elements/spherical_vector.hpp"
#include "elements/tle/tle.hpp"

NV_PY_DECLARE_CLASS(nv::CartesianVector)
NV_PY_DECLARE_CLASS(nv::CartesianState)
NV_PY_DECLARE_CLASS(nv::KeplerianElements)
NV_PY_DECLARE_CLASS(nv::KeplerianState)
NV_PY_DECLARE_CLASS(nv::EquinoctialElements)
NV_PY_DECLARE_CLASS(nv::EquinoctialState)
NV_PY_DECLARE_CLASS(nv::SphericalVector)
NV_PY_DECLARE_CLASS(nv::TLE)
NV_PY_DECLARE_CLASS(nv::OrbitPlotState)
NV_PY_DECLARE_CLASS(nv::OrbitPlotData)
NV_PY_DECLARE_CLASS(nv::SharedEphemeris)

#include "estimation/tracklets/tracklet.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
NV_PY_DECLARE_CLASS(nv::Tracklet)
NV_PY_DECLARE_CLASS(nv::TrackletFit)
