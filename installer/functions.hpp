// The installer's five functions. Each receives the module (for its
// namespace) and its arguments, already bound in parameter order.
#pragma once

#include "../pyglue/ref.hpp"

namespace installer {

using pyglue::Ref;

// Insert `code_to_add` after the first line holding `target_line`, copying
// none, one or three of the following lines in front of it.
Ref add_code_after_line(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line);
Ref add_code_after_two_lines(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                             PyObject* target_line);
Ref add_code_after_three_lines(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                               PyObject* target_line);

// Cut out every block that starts at a line holding a marker and ends where
// its "<div" / "{" nesting closes.
Ref delete_blocks_from_html_file(PyObject* module, PyObject* file_path, PyObject* start_markers);
Ref delete_blocks_from_js_file(PyObject* module, PyObject* file_path, PyObject* start_markers);

}  // namespace installer
