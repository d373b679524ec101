// The split table of the single-zero layout and the random split drawn from it.
#include "../pyglue/call.hpp"
#include "functions.hpp"

namespace tandem {

namespace {

void append_split(PyObject* table, long first, long second) {
    Ref split = pyglue::own(Py_BuildValue("(ll)", first, second));
    pyglue::check(PyList_Append(table, split.get()));
}

}  // namespace

// The 60 splits: the three with zero, then for each number its neighbour in
// the same row (none for the right-hand column) and in the next row.
Ref split_pairs() {
    Ref table = pyglue::own(PyList_New(0));
    for (long second = 1; second <= 3; ++second) append_split(table.get(), 0, second);
    for (long n = 1; n <= 36; ++n) {
        if (n % 3 != 0) append_split(table.get(), n, n + 1);
        if (n + 3 <= 36) append_split(table.get(), n, n + 3);
    }
    return table;
}

Ref random_split(PyObject* module) {
    static const pyglue::Name random{"random"}, choice{"choice"};
    Ref table = split_pairs();
    return pyglue::call(pyglue::service(module, random, choice), table);
}

}  // namespace tandem
