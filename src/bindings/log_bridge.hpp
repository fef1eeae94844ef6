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
// handing to Python logging. Called when a native call takes the interpreter lock back. With an
// interrupt pending (`interrupt_pending`: the caller set one aside; or one kept on this thread,
// also one that Ctrl-C raises during the wait) the records still queued are dropped and nothing
// is waited for, so that the interrupt reaches the caller at once.
void drain_and_settle(bool interrupt_pending = false);

// After this nothing reaches Python any more.
void mark_finalizing();
bool finalizing();

// A record handed to Python logging on the main thread runs Python code, and with it any pending
// signal handler: Ctrl-C's KeyboardInterrupt can be raised inside a handler's `emit`. A handler's
// own failure (an Exception) is dropped, since logging never fails the native call; anything
// else (KeyboardInterrupt, SystemExit) belongs to the caller and is kept on this thread until
// the bound call that logged returns, which then raises it instead of its result. The binding
// layer's stop checks look at it as they look for a pending signal.
namespace detail {
extern constinit thread_local PyObject* kept_interrupt_type;
}  // namespace detail

// True when an interrupt raised inside forwarding waits on this thread.
inline bool interrupt_kept() { return detail::kept_interrupt_type != nullptr; }
// Sets the kept interrupt as the current exception (replacing an Exception already set; an
// interrupt already set wins and the kept one is dropped) and forgets it. False when none is kept.
bool raise_kept_interrupt();

}  // namespace nv::py::log_bridge
