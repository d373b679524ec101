// Block removal: every line from one that holds a start marker to the line
// where the nesting it opens ("<div" against "</div>" in a page, "{" against
// "}" in a script) is closed again. Nothing is caught.
#include "../pyglue/textfile.hpp"
#include "atomic_rewrite.hpp"
#include "functions.hpp"

namespace installer {
namespace {

using pyglue::Name;

bool holds_any_marker(PyObject* line, PyObject* start_markers) {
    // The markers are walked anew for every line, in their order.
    Ref markers = pyglue::own(PyObject_GetIter(start_markers));
    while (Ref marker = Ref::steal(PyIter_Next(markers.get()))) {
        if (pyglue::check(PySequence_Contains(line, marker.get())) != 0) return true;
    }
    if (PyErr_Occurred()) pyglue::raise_set_error();
    return false;
}

Py_ssize_t occurrences(PyObject* line, const Name& token) {
    static const Name count{"count"};
    Py_ssize_t n = PyLong_AsSsize_t(pyglue::call_method(line, count, token).get());
    if (n == -1 && PyErr_Occurred()) pyglue::raise_set_error();
    return n;
}

Ref delete_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers,
                  const Name& opening, const Name& closing) {
    Ref lines = pyglue::read_lines(module, file_path);
    Ref new_lines = pyglue::own(PyList_New(0));
    bool in_block = false;
    Py_ssize_t depth = 0;  // nesting counted from the block's start line
    Ref all = pyglue::own(PyObject_GetIter(lines.get()));
    while (Ref line = Ref::steal(PyIter_Next(all.get()))) {
        if (holds_any_marker(line.get(), start_markers)) {
            depth = 0;
            in_block = true;
        }
        if (in_block) {
            // Counted in this order, as `line.count(open) - line.count(close)` is.
            const Py_ssize_t opened = occurrences(line.get(), opening);
            const Py_ssize_t closed = occurrences(line.get(), closing);
            depth += opened - closed;
            if (depth <= 0) in_block = false;
        } else {
            pyglue::check(PyList_Append(new_lines.get(), line.get()));
        }
    }
    if (PyErr_Occurred()) pyglue::raise_set_error();
    rewrite_atomically(module, file_path, new_lines.get());
    return Ref::borrow(Py_None);
}

}  // namespace

Ref delete_blocks_from_html_file(PyObject* module, PyObject* file_path, PyObject* start_markers) {
    static const Name div_open{"<div"}, div_close{"</div>"};
    return delete_blocks(module, file_path, start_markers, div_open, div_close);
}

Ref delete_blocks_from_js_file(PyObject* module, PyObject* file_path, PyObject* start_markers) {
    static const Name brace_open{"{"}, brace_close{"}"};
    return delete_blocks(module, file_path, start_markers, brace_open, brace_close);
}

}  // namespace installer
