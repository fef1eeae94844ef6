// Forwards native log records to Python `logging`: the record of target "norvane::data" goes to
// the logger "norvane.data". A thread that holds the interpreter lock forwards at once; any other
// thread (pool workers, background refreshes) queues the record and never waits for the lock.
// Queued records reach Python when a thread takes the lock back after native work, or from a
// small forwarding thread.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py::log_bridge {

// Imports `logging` and installs the sink once per process; false with a Python error set when
// `logging` cannot be imported. `installed` tells whether this call installed it.
bool install(bool& installed);

// Hands queued records to Python; the caller holds the interpreter lock.
void drain();
// drain(), then wait (with the interpreter lock released) for records another thread is still
// handing to Python logging. Called when a native call takes the interpreter lock back.
void drain_and_settle();

// After this nothing reaches Python any more.
void mark_finalizing();
bool finalizing();

}  // namespace nv::py::log_bridge
