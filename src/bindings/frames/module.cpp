#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/frames/frames.hpp"

namespace nv::py {

// Classes GCRS, J2000, ITRF, TEME, PEF, TEMEFrameTransform, ITRFToTEMERotation (positions 10
// to 70), then the matrix functions.
bool fill_frames_module(PyObject* m) { return add_classes(m, "frames") && add_frames_functions(m); }

}  // namespace nv::py
