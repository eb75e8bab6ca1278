// Releasing the interpreter lock around the parallel loops of a call.
#pragma once

#include <Python.h>

#include "../parallel/stop_request.hpp"

namespace morvane {

// Releases the interpreter lock for the lifetime of the object. Nothing that
// touches an interpreter object may run while it lives, but for its own
// stop_requested().
class interpreter_lock_released final : public stop_request {
public:
    interpreter_lock_released() noexcept : thread_state_(PyEval_SaveThread()) {}
    interpreter_lock_released(const interpreter_lock_released&) = delete;
    interpreter_lock_released& operator=(const interpreter_lock_released&) = delete;
    ~interpreter_lock_released() { PyEval_RestoreThread(thread_state_); }

    // Takes the lock back for a moment to run the handlers of signals that
    // arrived meanwhile (Ctrl-C's KeyboardInterrupt, or the user's own SIGINT
    // handler); true when one raised, its exception then pending. In threads
    // other than the main one no handler runs and this is always false.
    bool stop_requested() noexcept override {
        PyEval_RestoreThread(thread_state_);
        const bool raised = PyErr_CheckSignals() < 0;
        thread_state_ = PyEval_SaveThread();
        return raised;
    }

private:
    PyThreadState* thread_state_;
};

}  // namespace morvane
