#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/frames/frames.hpp"

namespace nv::py {

// Classes GCRS, J2000, ITRF, TEME, PEF, TEMEFrameTransform, ITRFToTEMERotation, then the matrix functions.
bool fill_frames_module(PyObject* m) {
  return add_class<frames_bind::GcrsClass>(m) && add_class<frames_bind::J2000Class>(m) &&
         add_class<frames_bind::ItrfClass>(m) && add_class<frames_bind::TemeClass>(m) &&
         add_class<frames_bind::PefClass>(m) && add_class<nv::frames::TEMEFrameTransform>(m) &&
         add_class<nv::frames::ITRFToTEMERotation>(m) && add_frames_functions(m);
}

}  // namespace nv::py
