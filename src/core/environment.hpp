// The process environment, read and written under one lock.
//
// Setting a variable while another thread reads the environment is undefined behaviour in the C
// library (the environment block may be reallocated under the reader). Every read and write of a
// variable in this code base goes through these two functions, which share one reader-writer
// lock, so `set_data_dir` can change the data directory while downloads, table loads, the GPU
// runtime and the propagators on other threads read their variables.
#pragma once

#include <optional>
#include <string>

namespace nv {

// The variable's value, or nothing when it is not set.
std::optional<std::string> env_get(const char* name);

// Sets a variable; false when the operating system refuses.
bool env_set(const char* name, const std::string& value);

}  // namespace nv
