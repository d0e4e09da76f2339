// Letting go of the interpreter lock while the line is worked on.
#pragma once

#include <Python.h>

// Lets go of the interpreter lock for the life of the object; takes it back
// for a moment (again) when asked.
//
// Once the interpreter is ending, a thread that asks for the lock back is
// ended there (pthread_exit: an unwinding that no catch may swallow), so the
// destructor may exit by that unwinding, and the entry points let it pass.
class Unlocked {
public:
    Unlocked() : state(PyEval_SaveThread()) {}
    ~Unlocked() noexcept(false) {
        if (state)
            PyEval_RestoreThread(state);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    // Runs f with the interpreter lock held.
    template <class F>
    void locked(F&& f) {
        PyThreadState* saved = state;
        state = nullptr;  // not again in the destructor, should this end the thread
        PyEval_RestoreThread(saved);
        struct Again {
            PyThreadState*& state;
            ~Again() { state = PyEval_SaveThread(); }
        } again{state};
        f();
    }

private:
    PyThreadState* state;
};
