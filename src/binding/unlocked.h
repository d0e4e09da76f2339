// Letting go of the interpreter lock while the line is worked on.
#pragma once

#include <Python.h>

// Lets go of the interpreter lock for the life of the object; takes it back
// for a moment (again) when asked.
class Unlocked {
public:
    Unlocked() : state(PyEval_SaveThread()) {}
    ~Unlocked() {
        if (state)
            PyEval_RestoreThread(state);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    // Runs f with the interpreter lock held.
    template <class F>
    void locked(F&& f) {
        PyEval_RestoreThread(state);
        state = nullptr;
        struct Again {
            PyThreadState*& state;
            ~Again() { state = PyEval_SaveThread(); }
        } again{state};
        f();
    }

private:
    PyThreadState* state;
};
