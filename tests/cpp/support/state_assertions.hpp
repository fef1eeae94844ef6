// Field-by-field equality of two states, so a failure names the field that differs (positions
// and velocities bit for bit).
#pragma once

#include <gtest/gtest.h>

#include "elements/cartesian_state.hpp"

inline void expect_same_state(const nv::CartesianState& got, const nv::CartesianState& want) {
  EXPECT_EQ(got.epoch, want.epoch);
  EXPECT_EQ(got.position, want.position);
  EXPECT_EQ(got.velocity, want.velocity);
  EXPECT_EQ(got.acceleration, want.acceleration);
  EXPECT_EQ(got.reference_frame, want.reference_frame);
}
