// The installer's rewrite of a host file in one step, through the
// interpreter's os, stat, tempfile and (where the platform has it) fcntl
// modules, so that a host killed midway keeps either the old text or the new.
#pragma once

#include <array>

#include "../pyglue/call.hpp"
#include "../pyglue/context.hpp"
#include "../pyglue/errors.hpp"
#include "../pyglue/textfile.hpp"
#include "../pyglue/unpack.hpp"

namespace installer {

namespace rewrite {

using namespace pyglue;

inline const Name path_name{"path"}, realpath{"realpath"}, fsdecode{"fsdecode"}, dirname{"dirname"},
    basename{"basename"}, join{"join"}, stat_name{"stat"}, lstat{"lstat"}, st_mode{"st_mode"},
    s_imode{"S_IMODE"}, s_isreg{"S_ISREG"}, mkstemp{"mkstemp"}, close{"close"},
    writelines{"writelines"}, flush{"flush"}, fileno{"fileno"}, fsync{"fsync"}, chmod{"chmod"},
    replace{"replace"}, unlink{"unlink"}, listdir{"listdir"}, open_fd{"open"}, o_rdonly{"O_RDONLY"},
    o_nofollow{"O_NOFOLLOW"}, dup{"dup"}, flock{"flock"}, lock_ex{"LOCK_EX"}, lock_nb{"LOCK_NB"},
    sleep{"sleep"}, winerror{"winerror"};

inline Ref module_named(const char* name) { return own(PyImport_ImportModule(name)); }

// fcntl where the platform has it (POSIX), else an empty Ref.
inline Ref fcntl_module() {
    Ref fcntl = Ref::steal(PyImport_ImportModule("fcntl"));
    if (!fcntl) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) raise_set_error();
        PyErr_Clear();
    }
    return fcntl;
}

// with open(path, "w") as file: file.writelines(lines)
inline void write_in_place(PyObject* module, PyObject* path, PyObject* lines) {
    with(open_text(module, path, "w"),
         [&](PyObject* file) { return call_method(file, writelines, lines); });
}

inline bool is_regular(PyObject* stat_module, PyObject* mode) {
    return truthy(call(attr(stat_module, s_isreg), mode));
}

// The temporary files of a rewrite are named as mkstemp(".tmp", prefix) names
// them: the prefix, eight of its random characters, the suffix.
inline constexpr Py_ssize_t random_length = 8;
inline constexpr const char temp_suffix[] = ".tmp";

inline bool is_temp_name(PyObject* name, PyObject* prefix) {
    if (!PyUnicode_Check(name)) return false;
    const Py_ssize_t length = PyUnicode_GetLength(name), head = PyUnicode_GetLength(prefix);
    const Py_ssize_t tail = static_cast<Py_ssize_t>(sizeof temp_suffix - 1);
    if (length != head + random_length + tail) return false;
    if (check(static_cast<int>(PyUnicode_Tailmatch(name, prefix, 0, head, -1))) == 0) return false;
    if (check(static_cast<int>(PyUnicode_Tailmatch(name, py(temp_suffix).get(),
                                                   head + random_length, length, 1))) == 0)
        return false;
    for (Py_ssize_t i = head; i < head + random_length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Runs `step`; an OSError it raises is dropped, any other error propagates.
template <class Step>
void ignoring_os_errors(Step&& step) {
    try {
        step();
    } catch (const PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
        release_deferred();
    }
}

// Removes the temporary files that rewrites of the same file left behind when
// they were killed: regular files named by the rewrite's own pattern, and on
// POSIX only those that no running rewrite holds locked (on Windows a file
// still open in another process cannot be removed). Anything else in the
// folder stays, and a file that cannot be removed is left alone. `fcntl` is
// the module or, where the platform lacks it, empty.
inline void remove_leftovers(PyObject* os, PyObject* stat_module, PyObject* fcntl, PyObject* folder,
                             PyObject* prefix) {
    ignoring_os_errors([&] {
        Ref names = call(attr(os, listdir), folder);
        Ref iterator = own(PyObject_GetIter(names.get()));
        Ref join_path = attr(attr(os, path_name), join);
        while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
            if (!is_temp_name(name.get(), prefix)) continue;
            Ref full = call(join_path, folder, name);
            ignoring_os_errors([&] {
                Ref mode = attr(call(attr(os, lstat), full), st_mode);
                if (!is_regular(stat_module, mode.get())) return;
                if (!fcntl) {
                    call(attr(os, unlink), full);
                    return;
                }
                Ref flags = own(PyNumber_Or(attr(os, o_rdonly).get(), attr(os, o_nofollow).get()));
                Ref fd = call(attr(os, open_fd), full, flags);
                try {
                    // BlockingIOError while a live rewrite holds it.
                    call(attr(fcntl, flock), fd,
                         own(PyNumber_Or(attr(fcntl, lock_ex).get(), attr(fcntl, lock_nb).get())));
                    call(attr(os, unlink), full);
                } catch (const PythonError&) {
                    keeping_error([&] { call(attr(os, close), fd); });
                    throw;
                }
                call(attr(os, close), fd);
            });
        }
        if (PyErr_Occurred()) raise_set_error();
    });
}

// Whether the pending error is a PermissionError with winerror 5 (access
// denied) or 32 (sharing violation): another process, a virus scanner or an
// indexer, holds the file for a moment on Windows.
inline bool is_sharing_violation() {
    if (!PyErr_ExceptionMatches(PyExc_PermissionError)) return false;
    PyObject* error = PyErr_GetRaisedException();
    bool sharing = false;
    try {
        Ref code = Ref::steal(PyObject_GetAttr(error, winerror));
        if (code) {
            sharing = check(PyObject_RichCompareBool(code.get(), py(5LL).get(), Py_EQ)) == 1 ||
                      check(PyObject_RichCompareBool(code.get(), py(32LL).get(), Py_EQ)) == 1;
        }
    } catch (const PythonError&) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(error);
    return sharing;
}

// os.replace(temp, target), tried again for about a second while Windows
// reports a sharing violation; the last error propagates.
inline constexpr int replace_retries = 20;
inline constexpr double replace_pause = 0.05;

inline void replace_retrying(PyObject* os, PyObject* temp, PyObject* target) {
    for (int retry = 0;; ++retry) {
        try {
            call(attr(os, replace), temp, target);
            return;
        } catch (const PythonError&) {
            if (retry == replace_retries || !is_sharing_violation()) throw;
        }
        PyErr_Clear();
        release_deferred();
        call(attr(module_named("time"), sleep), py(replace_pause));
    }
}

}  // namespace rewrite

// Replaces the text of the existing file `path` with `lines` (written with
// writelines) in one step: the lines go to a temporary file in the same
// folder, which is flushed to disk, given the file's permission bits and
// renamed over it. A symbolic link is followed and stays a link. On any
// failure the file keeps its previous text, the temporary file is removed
// and the exception propagates. Temporary files of earlier rewrites of the
// same file that were killed midway are removed first.
//
// What the file is does not change: anything but a regular file (a device, a
// pipe) is written in place, as is a file whose folder refuses the temporary
// file; the in-place write is open(path, "w") and writelines.
inline void rewrite_atomically(PyObject* module, PyObject* path, PyObject* lines) {
    using namespace rewrite;
    using namespace pyglue;
    Ref os = module_named("os");
    Ref os_path = attr(os, path_name);
    Ref target = call(attr(os_path, realpath), call(attr(os, fsdecode), path));
    Ref stat_module = module_named("stat");
    Ref file_mode = attr(call(attr(os, stat_name), target), st_mode);
    if (!is_regular(stat_module.get(), file_mode.get())) return write_in_place(module, path, lines);

    // A file that may not be written is refused, as a rewrite in place would
    // refuse it, although its folder would allow the rename.
    with(open_text(module, target, "a"), [](PyObject*) { return Ref::borrow(Py_None); });
    Ref mode = call(attr(stat_module, s_imode), file_mode);

    Ref folder = call(attr(os_path, dirname), target);
    Ref prefix = own(PyUnicode_FromFormat(".%U.", call(attr(os_path, basename), target).get()));
    Ref fcntl = fcntl_module();
    remove_leftovers(os.get(), stat_module.get(), fcntl.get(), folder.get(), prefix.get());
    Ref made;
    try {
        made = call(attr(module_named("tempfile"), mkstemp), py(temp_suffix), prefix, folder);
    } catch (const PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
        PyErr_Clear();
        release_deferred();
        return write_in_place(module, path, lines);
    }
    // `fd, temp = made`, as the statement unpacks whatever mkstemp gave.
    const std::array<Ref, 2> fd_and_temp = unpack<2>(made);
    const Ref& fd = fd_and_temp[0];
    const Ref& temp = fd_and_temp[1];
    Ref lock;  // a second descriptor of the temporary file, locked until the rename is done
    try {
        Ref file;
        try {
            file = open_text(module, fd, "w");  // from here on the file object owns fd
        } catch (const PythonError&) {
            keeping_error([&] { call(attr(os, close), fd); });
            throw;
        }
        with(file, [&](PyObject* f) {
            if (fcntl) {
                lock = call(attr(os, dup), fd);
                call(attr(fcntl, flock), lock, attr(fcntl, lock_ex));
            }
            call_method(f, writelines, lines);
            call_method(f, flush);
            return call(attr(os, fsync), call_method(f, fileno));
        });
        call(attr(os, chmod), temp, mode);
        replace_retrying(os.get(), temp.get(), target.get());
    } catch (const PythonError&) {
        keeping_error([&] { call(attr(os, unlink), temp); });
        if (lock) keeping_error([&] { call(attr(os, close), lock); });
        throw;
    }
    if (lock) call(attr(os, close), lock);
}

}  // namespace installer
