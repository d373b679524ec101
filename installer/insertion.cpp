// Anchored insertion: a block goes in after the first line that contains the
// anchor text. The three forms differ only in how many of the lines after the
// anchor line they copy in front of the block; those lines stay in their
// place after the block too, and that second copy closes what a block leaves
// open. Problems with the file or the anchor are reported on standard output,
// never raised.
#include "../pyglue/textfile.hpp"
#include "atomic_rewrite.hpp"
#include "functions.hpp"

namespace installer {
namespace {

using pyglue::Name;

// How many lines after the anchor line are copied in front of the block.
enum class Copied { none = 0, one = 1, three = 3 };

void print_line(PyObject* module, pyglue::Borrowed text) {
    static const Name print{"print"};
    pyglue::call(pyglue::global(module, print), text);
}

// prefix + format(value) + suffix, as an f-string builds it.
Ref message(const char* prefix, pyglue::Borrowed value, const char* suffix) {
    Ref formatted = pyglue::own(PyObject_Format(value, nullptr));
    Ref head = pyglue::own(PyUnicode_Concat(pyglue::py(prefix).get(), formatted.get()));
    return pyglue::own(PyUnicode_Concat(head.get(), pyglue::py(suffix).get()));
}

void append(PyObject* list, PyObject* item) { pyglue::check(PyList_Append(list, item)); }

template <Copied copied>
void insert_block(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                  PyObject* target_line) {
    static const Name endswith{"endswith"}, rstrip{"rstrip"};
    Ref read = pyglue::read_lines(module, file_path);
    Ref lines = pyglue::own(PySequence_Fast(read.get(), "readlines() must return a sequence"));
    // The length is read anew at every step, as `enumerate` does: the
    // anchor test may run a host's code, which may shorten a list it kept.
    const auto count = [&] { return PySequence_Fast_GET_SIZE(lines.get()); };
    Ref new_lines = pyglue::own(PyList_New(0));
    bool found = false;
    for (Py_ssize_t i = 0; i < count(); ++i) {
        PyObject* line = PySequence_Fast_GET_ITEM(lines.get(), i);
        append(new_lines.get(), line);
        // The anchor test runs on every line, also after the insertion.
        const bool holds_anchor = pyglue::check(PySequence_Contains(line, target_line)) != 0;
        if (!holds_anchor || found) continue;
        if constexpr (copied == Copied::none) {
            Ref line_feed = pyglue::py("\n");
            if (pyglue::truthy(pyglue::call_method(line, endswith, line_feed))) {
                Ref stripped = pyglue::call_method(line, rstrip, line_feed);
                pyglue::check(PyList_SetItem(new_lines.get(), PyList_GET_SIZE(new_lines.get()) - 1,
                                             stripped.release()));
            }
        } else {
            // Only the lines that exist: an anchor near the end copies fewer.
            for (Py_ssize_t k = i + 1; k <= i + static_cast<Py_ssize_t>(copied) && k < count(); ++k)
                append(new_lines.get(), PySequence_Fast_GET_ITEM(lines.get(), k));
        }
        append(new_lines.get(), code_to_add);
        found = true;
    }
    if (found) {
        rewrite_atomically(module, file_path, new_lines.get());
    } else {
        print_line(module,
                   message("Target line '", target_line, "' not found in file. Code not added."));
    }
}

// Runs the insertion and reports an `Exception` as "An error occurred: ..."
// on standard output; anything else (an interrupt, an exit) goes on up.
template <Copied copied>
Ref add_code(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line) {
    try {
        insert_block<copied>(module, file_path, code_to_add, target_line);
    } catch (const pyglue::PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        pyglue::release_deferred();
        Ref error = Ref::steal(PyErr_GetRaisedException());
        print_line(module, message("An error occurred: ", error.get(), "").get());
    }
    return Ref::borrow(Py_None);
}

}  // namespace

Ref add_code_after_line(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line) {
    return add_code<Copied::none>(module, file_path, code_to_add, target_line);
}

Ref add_code_after_two_lines(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                             PyObject* target_line) {
    return add_code<Copied::one>(module, file_path, code_to_add, target_line);
}

Ref add_code_after_three_lines(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                               PyObject* target_line) {
    return add_code<Copied::three>(module, file_path, code_to_add, target_line);
}

}  // namespace installer
