// Python.h, for every compiler and configuration alike.
//
// A Debug build under MSVC defines _DEBUG, and on Windows Python's pyconfig.h
// takes _DEBUG to mean the debug interpreter: it turns on Py_DEBUG (another
// object layout) and links python312_d.lib, which a normal install lacks. So
// the C runtime and the standard library are set up first with _DEBUG as the
// build has it, Python.h is read without it, and _DEBUG comes back after:
// the modules then link the release python312.lib in every configuration. A
// build for a debug interpreter defines Py_DEBUG itself and is left alone.
#pragma once

#if defined(_DEBUG) && !defined(Py_DEBUG)
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#pragma push_macro("_DEBUG")
#undef _DEBUG
#define PYGLUE_DEBUG_HIDDEN
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef PYGLUE_DEBUG_HIDDEN
#pragma pop_macro("_DEBUG")
#undef PYGLUE_DEBUG_HIDDEN
#endif
