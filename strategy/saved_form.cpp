// The saved form: the JSON document in which the host keeps the page's form,
// read whole and picked apart for the three split settings.
#include "../pyglue/call.hpp"
#include "../pyglue/context.hpp"
#include "functions.hpp"

namespace tandem {

namespace names {
static const pyglue::Name os{"os"}, stat{"stat"}, st_size{"st_size"}, open{"open"}, json{"json"},
    load{"load"}, get{"get"};
}

Ref read_data_from_file(PyObject* module, PyObject* file_path) {
    // An empty file means no form is waiting; it costs one stat and no open.
    Ref stat = pyglue::call(pyglue::service(module, names::os, names::stat), file_path);
    if (pyglue::compare(pyglue::attr(stat, names::st_size), pyglue::py(0LL), Py_EQ))
        return Ref::borrow(Py_None);
    Ref file = pyglue::call(pyglue::global(module, names::open), file_path, pyglue::py("r"));
    Ref data;  // bound once json.load has returned, like a local set inside a with block
    pyglue::with(file, [&](PyObject* opened) {
        data = pyglue::call(pyglue::service(module, names::json, names::load), opened);
        return Ref::borrow(Py_None);
    });
    if (!data) {  // a context manager swallowed the error of json.load
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'data' where it is not associated with a "
                        "value");
        pyglue::raise_set_error();
    }
    return data;
}

Ref process_data(PyObject*, PyObject* data) {
    static const pyglue::Name keys[] = {pyglue::Name{"option_menu_tandem_chip"},
                                        pyglue::Name{"option_menu_tandem_chip_first_number"},
                                        pyglue::Name{"option_menu_tandem_chip_second_number"}};
    Ref settings = pyglue::own(PyTuple_New(3));
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // `get` is fetched anew for each key, as `data.get(key)` does.
        Ref value = pyglue::call(pyglue::attr(data, names::get), keys[i].get());
        PyTuple_SET_ITEM(settings.get(), i, value.release());
    }
    return settings;
}

}  // namespace tandem
