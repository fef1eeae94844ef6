// The classes of `norvane.schemas` that other bindings take or return (each class's
// NV_PY_CLASS block is in its own file).
#pragma once

#include "bindings/core/instance.hpp"
#include "schemas/ccsds/cdm.hpp"
#include "schemas/ccsds/ndm.hpp"
#include "schemas/ccsds/oem.hpp"

NV_PY_DECLARE_CLASS(nv::NDMHeader)
NV_PY_DECLARE_CLASS(nv::OEM)
NV_PY_DECLARE_CLASS(nv::OEMSegment)
NV_PY_DECLARE_CLASS(nv::OEMMetadata)
NV_PY_DECLARE_CLASS(nv::OEMCovarianceRecord)
NV_PY_DECLARE_CLASS(nv::CDM)
NV_PY_DECLARE_CLASS(nv::CDMHeader)
NV_PY_DECLARE_CLASS(nv::CDMRelativeMetadata)
NV_PY_DECLARE_CLASS(nv::CDMObjectData)
NV_PY_DECLARE_CLASS(nv::CDMODParameters)
NV_PY_DECLARE_CLASS(nv::CDMAdditionalParameters)

namespace nv::py {
// One ephemeris per segment, converted with the interpreter lock released.
std::expected<std::vector<SharedEphemeris>, CcsdsError> oem_to_shared_ephemerides(const OEM& oem);
}  // namespace nv::py
