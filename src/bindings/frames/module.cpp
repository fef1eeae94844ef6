#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/frames/frames.hpp"

namespace nv::py {

// The classes, then the matrix functions.
bool fill_frames_module(PyObject* m) {
  return add_classes(m, "frames",
                     {"GCRS", "J2000", "ITRF", "TEME", "PEF", "TEMEFrameTransform", "ITRFToTEMERotation"}) &&
         add_frames_functions(m);
}

}  // namespace nv::py
