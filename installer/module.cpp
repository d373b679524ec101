// The Add_strategy_Tandem_Chip extension module. Importing it is the
// installation: it inserts the page blocks into the host's index.html and
// scripts.js, then stays loaded as a namespace of five functions.
//
// Multi-phase initialisation, deliberately. The installation needs the
// module's `__file__`, to find the host's files next to the module. A
// single-phase module only receives `__file__` after its init function has
// returned, so its body could not see it; with multi-phase initialisation
// importlib sets `__file__` from the module spec between the create and exec
// slot, and the body runs in the exec slot.
//
// Multi-phase modules are not cached by the interpreter: every import after
// a removal from sys.modules creates a module anew, and a reload runs the
// exec slot again. The module must live once per process, so both slots
// remember the module of the first successful import: the create slot hands
// it back, and the exec slot does nothing for it. A failed body remembers
// nothing, so the next import starts afresh. The remembered module is
// process-wide, hence the module declares that it does not support
// subinterpreters, and an import in any interpreter but the main one is
// refused (legacy subinterpreters do not honour the declaration).
#include "../pyglue/call.hpp"
#include "../pyglue/fastcall.hpp"
#include "../pyglue/imports.hpp"
#include "../pyglue/interpreter.hpp"
#include "../pyglue/textfile.hpp"
#include "blocks.hpp"
#include "functions.hpp"

namespace installer {
namespace {

using pyglue::Name;
using pyglue::Signature;

constexpr Signature add_code_after_line_sig{"add_code_after_line", "file_path", "code_to_add",
                                            "target_line"};
constexpr Signature add_code_after_two_lines_sig{"add_code_after_two_lines", "file_path",
                                                 "code_to_add", "target_line"};
constexpr Signature add_code_after_three_lines_sig{"add_code_after_three_lines", "file_path",
                                                   "code_to_add", "target_line"};
constexpr Signature delete_blocks_from_html_file_sig{"delete_blocks_from_html_file", "file_path",
                                                     "start_markers"};
constexpr Signature delete_blocks_from_js_file_sig{"delete_blocks_from_js_file", "file_path",
                                                   "start_markers"};

constexpr char delete_blocks_from_html_file_doc[] =
    "\n"
    "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
    "    until the corresponding closing tag.\n"
    "    \n"
    "    :param file_path: Path to the HTML file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to "
    "remove.\n"
    "    ";

constexpr char delete_blocks_from_js_file_doc[] =
    "\n"
    "    Removes all blocks of code in a file starting with any marker in start_markers until "
    "the next closing brace.\n"
    "    \n"
    "    :param file_path: Path to the JavaScript file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to "
    "remove.\n"
    "    ";

// The insertions have no docstring: only their text signature, after which
// the interpreter finds no text and __doc__ stays None.
constexpr char no_doc[] = "";

// In the order the namespace binds them, each with its text signature.
PyMethodDef functions[] = {
    pyglue::method<add_code_after_line_sig, add_code_after_line, no_doc>(),
    pyglue::method<add_code_after_two_lines_sig, add_code_after_two_lines, no_doc>(),
    pyglue::method<add_code_after_three_lines_sig, add_code_after_three_lines, no_doc>(),
    pyglue::method<delete_blocks_from_html_file_sig, delete_blocks_from_html_file,
                   delete_blocks_from_html_file_doc>(),
    pyglue::method<delete_blocks_from_js_file_sig, delete_blocks_from_js_file,
                   delete_blocks_from_js_file_doc>(),
};

// The anchors of the host's lines, exactly: the space after the menu entry's
// closing tag and the forty spaces in front of the input are part of them.
constexpr const char* menu_entry_anchor =
    "<option value=\"Crimson Lantern\">Crimson Lantern</option> ";
constexpr const char* charm_number_input_anchor =
    "                                        "
    "<input type=\"number\" id=\"trackYourCharmNumber_center_input\" "
    "name=\"trackYourCharmNumber_center\" placeholder=\"Your charm number\" min=\"1\" max=\"36\">";
constexpr const char* toggle_call_anchor = "toggleQuadrantsOptions();";
constexpr const char* charm_number_reset_anchor = "trackCharmNumberInput.value = \"\";";

const Name os_name{"os"}, sys_name{"sys"}, path_name{"path"}, base_path_name{"base_path"},
    file_path_html_name{"file_path_html"}, file_path_js_name{"file_path_js"};
const Name code_names[] = {Name{"code1"}, Name{"code2"}, Name{"code3"}, Name{"code4"}};

void bind(PyObject* module, const Name& name, pyglue::Borrowed value) {
    pyglue::check(PyModule_AddObjectRef(module, name.text(), value));
}

// getattr(sys, "_MEIPASS", fallback): the folder a frozen host unpacked its
// files into, else the module's own folder.
Ref frozen_or(PyObject* sys, PyObject* fallback) {
    static const Name meipass{"_MEIPASS"};
    Ref value = Ref::steal(PyObject_GetAttr(sys, meipass));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyglue::raise_set_error();
    PyErr_Clear();
    return Ref::borrow(fallback);
}

// Whether the text of `code` already stands in the file. A file that cannot
// be read counts as not holding it; the insertion then reports the problem.
bool already_installed(PyObject* module, PyObject* file_path, PyObject* code) {
    try {
        Ref text = pyglue::read_text(module, file_path);
        return pyglue::check(PySequence_Contains(text.get(), code)) != 0;
    } catch (const pyglue::PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        pyglue::release_deferred();
        return false;
    }
}

// function(file, code, anchor) with every name looked up now, unless an
// earlier start already inserted this block: the anchors stay in the host's
// files, so inserting again would add a second menu entry, a second set of
// controls with the same element ids and a second declaration of the script.
void install(PyObject* module, const Name& function, const Name& file, const Name& code,
             const char* anchor) {
    Ref path = pyglue::global(module, file);
    Ref text = pyglue::global(module, code);
    if (already_installed(module, path.get(), text.get())) return;
    pyglue::call(pyglue::global(module, function), path, text, pyglue::py(anchor));
}

void run_body(PyObject* module) {
    static const Name name{"__name__"}, file_name{"__file__"}, dirname{"dirname"},
        abspath{"abspath"}, join{"join"}, after_line{"add_code_after_line"},
        after_two_lines{"add_code_after_two_lines"},
        after_three_lines{"add_code_after_three_lines"};
    pyglue::import_into(module, os_name.text());
    pyglue::import_into(module, sys_name.text());

    Ref module_name = pyglue::attr(module, name);
    for (PyMethodDef& function : functions) {
        Ref object = pyglue::own(PyCFunction_NewEx(&function, module, module_name.get()));
        pyglue::check(PyModule_AddObjectRef(module, function.ml_name, object.get()));
    }

    const std::string_view blocks[] = {code1, code2, code3, code4};
    for (int i = 0; i < 4; ++i) {
        Ref text = pyglue::own(PyUnicode_DecodeUTF8(
            blocks[i].data(), static_cast<Py_ssize_t>(blocks[i].size()), "strict"));
        bind(module, code_names[i], text);
    }

    // The module's own folder is worked out first, frozen host or not.
    // os.path.dirname(os.path.abspath(__file__)), evaluated in the
    // interpreter's order: dirname is looked up before abspath is called.
    Ref dirname_function =
        pyglue::attr(pyglue::attr(pyglue::global(module, os_name), path_name), dirname);
    Ref abspath_function =
        pyglue::attr(pyglue::attr(pyglue::global(module, os_name), path_name), abspath);
    Ref absolute = pyglue::call(abspath_function, pyglue::global(module, file_name));
    Ref own_folder = pyglue::call(dirname_function, absolute);
    bind(module, base_path_name,
         frozen_or(pyglue::global(module, sys_name).get(), own_folder.get()));
    auto in_base_path = [&](const char* file) {
        Ref os_path_now = pyglue::attr(pyglue::global(module, os_name), path_name);
        return pyglue::call(pyglue::attr(os_path_now, join), pyglue::global(module, base_path_name),
                            pyglue::py(file));
    };
    bind(module, file_path_html_name, in_base_path("index.html"));
    bind(module, file_path_js_name, in_base_path("scripts.js"));

    install(module, after_line, file_path_html_name, code_names[0], menu_entry_anchor);
    install(module, after_two_lines, file_path_html_name, code_names[1], charm_number_input_anchor);
    install(module, after_line, file_path_js_name, code_names[2], toggle_call_anchor);
    install(module, after_three_lines, file_path_js_name, code_names[3], charm_number_reset_anchor);
}

// The module of the first successful import, kept for the life of the process.
PyObject* installed_module = nullptr;

PyObject* create(PyObject* spec, PyModuleDef*) {
    if (!pyglue::importable_here("Add_strategy_Tandem_Chip")) return nullptr;
    if (installed_module != nullptr) return Py_NewRef(installed_module);
    return pyglue::guard([&] {
        static const Name name{"name"};
        return pyglue::own(PyModule_NewObject(pyglue::attr(spec, name).get()));
    });
}

int exec(PyObject* module) {
    if (module == installed_module) return 0;
    const Ref done = Ref::steal(pyglue::guard([&] {
        run_body(module);
        return Ref::borrow(Py_None);
    }));
    if (!done) return -1;
    installed_module = Py_NewRef(module);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "Add_strategy_Tandem_Chip",
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // functions are bound by the body, after os and sys
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Tandem_Chip(void) {
    return PyModuleDef_Init(&installer::definition);
}
