// Long native calls that Ctrl-C can stop. Python runs signal handlers only on its main thread
// and only while that thread holds the interpreter lock, so a call that releases the lock for
// minutes would otherwise notice Ctrl-C only when it returns. `interruptible` runs the work on a
// helper thread and lets the calling thread wait with the lock released, taking it back every
// 50 ms to run the pending handlers (PyErr_CheckSignals). When one raises (KeyboardInterrupt for
// Ctrl-C), the work is asked to stop through its StopFlag, the caller waits until it has ended
// (the work's loops poll the flag, so within milliseconds) and gets PythonErrorSet with the
// handler's exception pending. The stopped work keeps nothing: every core call polled here
// installs its results only once they are complete.
//
// From any other thread the work runs in place with the lock released: no signal reaches a
// handler there, as for any Python code off the main thread.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>

#include "bindings/core/errors.hpp"
#include "bindings/core/python.hpp"
#include "parallel/cancel.hpp"

namespace nv::py {

namespace detail {
// True when the calling thread is the interpreter's main thread (the one that runs handlers).
bool on_main_thread();
// Runs `work` on a helper thread while this thread, holding the lock on entry, waits as above;
// `stop` is raised when a handler raises. Returns false, with the exception set, in that case.
// When no helper thread can be started the work runs here (not interruptible). Helper threads
// are kept between calls.
bool run_watching_signals(const std::function<void()>& work, parallel::StopFlag& stop);
}  // namespace detail

template <class F>
auto interruptible(F&& fn)
    -> std::expected<std::conditional_t<std::is_void_v<decltype(fn())>, void, decltype(fn())>, PythonErrorSet> {
  using R = decltype(fn());
  if (!detail::on_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      without_gil(fn);
      return {};
    } else {
      return without_gil(fn);
    }
  }
  parallel::StopFlag stop;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr failure;
  const bool finished = detail::run_watching_signals(
      [&] {
        parallel::StopScope scope(&stop);
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            result = true;
          } else {
            result.emplace(fn());
          }
        } catch (...) {
          failure = std::current_exception();
        }
      },
      stop);
  if (!finished) return std::unexpected(PythonErrorSet{});
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace nv::py
