/* The configuration header of the 64-bit Windows build of CPython 3.12, as
 * far as the public headers need it, for the cross-compile check of the
 * modules (cmake/windows-cross.cmake). Written for this project from the
 * documented facts of that build: an LLP64 target (long is 32 bits, pointers
 * and size_t 64), Windows threads, the interpreter in a DLL (python312.dll,
 * linked through python312.lib; python312_d.lib for the debug interpreter,
 * which _DEBUG selects), and no POSIX headers. */
#ifndef TANDEM_WINDOWS_PYCONFIG_H
#define TANDEM_WINDOWS_PYCONFIG_H

#if !defined(_WIN64)
#error "this configuration describes the 64-bit Windows interpreter"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define PLATFORM "win32"

/* The interpreter lives in python312.dll: its functions and data are
 * imported (__declspec(dllimport)). */
#define MS_COREDLL 1
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* _DEBUG (set by a Debug build) means the debug interpreter. */
#ifdef _DEBUG
#define Py_DEBUG
#endif
#if defined(_MSC_VER) && !defined(Py_BUILD_CORE)
#ifdef Py_DEBUG
#pragma comment(lib, "python312_d.lib")
#else
#pragma comment(lib, "python312.lib")
#endif
#endif

/* Type sizes and alignments of the target. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_HKEY 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define ALIGNOF_MAX_ALIGN_T 8
#define HAVE_LARGEFILE_SUPPORT

/* Windows has no ssize_t: Py_ssize_t is the 64-bit signed integer. */
typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1
#define PY_SSIZE_T_MAX 9223372036854775807LL

/* Headers the Windows C runtime has (and none of the POSIX ones). */
#define HAVE_WCHAR_H 1
#define HAVE_IO_H 1
#define HAVE_DIRECT_H 1
#define HAVE_PROCESS_H 1
#define HAVE_SYS_UTIME_H 1
#define HAVE_ERRNO_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_FCNTL_H 1
#define HAVE_STDDEF_H 1

#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define HAVE_COPYSIGN 1
#define HAVE_DYNAMIC_LOADING
#define PY_HAVE_THREAD_NATIVE_ID
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1

#endif
