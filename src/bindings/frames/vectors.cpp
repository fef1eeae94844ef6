/*
 * Turns Python number sequences into spans of 3-vectors for the frame conversions, and epochs into
 * fractional MJDs. Loading first tries to borrow the object's buffer: a one-dimensional run of
 * aligned native doubles is kept and read in place, another one-dimensional layout is copied, and
 * any other dimension leaves only its shape. The split then refuses a bad shape or length and
 * views the numbers as triples, and the pair check compares the counts. The spans own nothing, so
 * the FlatDoubles must outlive them. The checks report failure as false with a Python exception
 * set, whereas mjd_in returns its error.
 */
#include "bindings/frames/vectors.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nv::py {

namespace {

// A plain double, native byte order: "d", "=d", "@d" or the explicit little/big form that
// matches this machine.
bool is_native_double_format(const char* format) {
  // In the buffer protocol a null format stands for unsigned bytes, so it cannot mean doubles.
  if (format == nullptr) return false;
  if (std::strcmp(format, "d") == 0 || std::strcmp(format, "=d") == 0 || std::strcmp(format, "@d") == 0) return true;
  const bool little = std::endian::native == std::endian::little;
  return std::strcmp(format, little ? "<d" : ">d") == 0;
}

// Takes the object's buffer when it offers one in any layout; null (and no error) otherwise.
std::unique_ptr<Py_buffer, frames_bind::FlatDoubles::Release> take_buffer(PyObject* object) {
  if (PyUnicode_Check(object) || !PyObject_CheckBuffer(object)) return nullptr;
  auto view = std::make_unique<Py_buffer>();
  // Asking for strides lets a slice such as a[::2] export its buffer; its stride of 16 bytes
  // instead of 8 then sends it to the copying path.
  if (PyObject_GetBuffer(object, view.get(), PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    // The refusal is not final, and the item-by-item read that follows must not start with an
    // exception pending.
    PyErr_Clear();
    return nullptr;
  }
  // Only now does the view need PyBuffer_Release; until the export succeeds, a plain delete is
  // right.
  return std::unique_ptr<Py_buffer, frames_bind::FlatDoubles::Release>(view.release());
}

// Plain native doubles, one after the other, at an address the triples can be read from.
bool is_contiguous_doubles(const Py_buffer& view) {
  return view.itemsize == static_cast<Py_ssize_t>(sizeof(double)) && is_native_double_format(view.format) &&
         (view.strides == nullptr || view.strides[0] == view.itemsize) &&
         reinterpret_cast<std::uintptr_t>(view.buf) % alignof(Eigen::Vector3d) == 0;
}

}  // namespace

bool FromPy<frames_bind::FlatDoubles>::load(PyObject* object, frames_bind::FlatDoubles& out) {
  if (auto view = take_buffer(object)) {
    if (view->ndim != 1) {
      // Loading succeeds on purpose, so that flat_triples_split can refuse the shape, say (2, 3),
      // under the parameter's name. The borrowed buffer is released on return.
      out.shape.emplace(view->shape, view->shape + view->ndim);
      return true;
    }
    if (is_contiguous_doubles(*view)) {
      out.buffer = std::move(view);
      return true;
    }
  }
  return FromPy<std::vector<double>>::load(object, out.copied);
}

}  // namespace nv::py

namespace nv::py::frames_bind {

void FlatDoubles::Release::operator()(Py_buffer* view) const {
  PyBuffer_Release(view);
  delete view;
}

std::span<const double> FlatDoubles::values() const {
  if (!buffer) return copied;
  // `len` counts bytes: 48 bytes are 6 doubles, or 2 triples.
  return {static_cast<const double*>(buffer->buf), static_cast<std::size_t>(buffer->len) / sizeof(double)};
}

bool flat_triples_split(const FlatDoubles& flat, const char* name, std::span<const Eigen::Vector3d>& out) {
  if (flat.shape) {
    raise(PyExc_ValueError,
          fmt::format("{} must be one-dimensional (flattened [x, y, z] triples); got an array of shape ({})", name,
                      fmt::join(*flat.shape, ", ")));
    return false;
  }
  const std::span<const double> values = flat.values();
  const std::size_t length = values.size();
  if (length % 3 != 0) {
    raise(PyExc_ValueError,
          fmt::format("{} length ({}) must be a multiple of 3 (flattened [x, y, z] triples)", name, length));
    return false;
  }
  out = std::span<const Eigen::Vector3d>(reinterpret_cast<const Eigen::Vector3d*>(values.data()), length / 3);
  return true;
}

bool flat_triples_optional_pair_check(const FlatDoubles& positions, const FlatDoubles* velocities,
                                      std::span<const Eigen::Vector3d>& position_triples,
                                      std::span<const Eigen::Vector3d>& velocity_triples) {
  if (!flat_triples_split(positions, "positions", position_triples)) return false;
  // Clears whatever the caller's span held, so that absent velocities read as empty.
  velocity_triples = {};
  if (velocities == nullptr) return true;
  if (!flat_triples_split(*velocities, "velocities", velocity_triples)) return false;
  if (velocity_triples.size() != position_triples.size()) {
    raise(PyExc_ValueError, fmt::format("velocities triple count ({}) must match positions triple count ({})",
                                        velocity_triples.size(), position_triples.size()));
    return false;
  }
  return true;
}

bool check_list_lengths(std::size_t positions, const std::optional<std::vector<Eigen::Vector3d>>& velocities) {
  if (velocities && velocities->size() != positions) {
    raise(PyExc_ValueError,
          fmt::format("velocities length ({}) must match positions length ({})", velocities->size(), positions));
    return false;
  }
  return true;
}

std::expected<double, ReferenceDataError> mjd_in(const ModifiedJulianDate& epoch, TimeSystem system) {
  auto converted = epoch.to_system(system);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return nv::frames::fractional_mjd(*converted);
}

}  // namespace nv::py::frames_bind
