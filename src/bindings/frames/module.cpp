#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes GCRS, J2000, ITRF, TEME, PEF, TEMEFrameTransform, ITRFToTEMERotation, then the matrix functions.
bool fill_frames_module(PyObject* m) {
  (void)m;
  return true;
}

}  // namespace nv::py
