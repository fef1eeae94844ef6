// Running out of memory with a name for what was being allocated. A long call wraps its work in
// `allocating`, so the interpreter's MemoryError (or a C++ caller's catch) says which tables of
// which size could not be had, not merely that some allocation failed.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace nv {

class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Runs fn(); an allocation failure inside it (a vector past its maximum size included) leaves
// as AllocationFailure "Out of memory allocating " + describe(). One already named by an inner
// call keeps its own, more precise, text.
template <class F, class Describe>
decltype(auto) allocating(Describe&& describe, F&& fn) {
  try {
    return fn();
  } catch (const AllocationFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw AllocationFailure("Out of memory allocating " + describe());
  } catch (const std::length_error&) {
    throw AllocationFailure("Out of memory allocating " + describe());
  }
}

}  // namespace nv
