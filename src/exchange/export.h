// Which of the core's names a shared library of it exports.
//
// The core is compiled with hidden symbols: calls within it stay direct.  The
// classes that programs use (the link, its errors, the signal table and the
// factory) are marked PYTAVIK_EXPORT, so that the shared library exports their
// functions, vtables and type info, and an exception thrown inside the library
// is caught by its type outside.  The static library is compiled with
// PYTAVIK_STATIC, and its names stay hidden in whatever links it.
#pragma once

#if defined(PYTAVIK_STATIC)
#define PYTAVIK_EXPORT
#else
#define PYTAVIK_EXPORT __attribute__((visibility("default")))
#endif
