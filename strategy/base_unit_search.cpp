// The search of the table's base units for the one most likely to reach the goal.
#include "../pyglue/call.hpp"
#include "../session_arithmetic/rule.hpp"
#include "functions.hpp"

namespace tandem {

Ref optimal_base_unit(PyObject* module, PyObject* casino, PyObject* table, PyObject* currency,
                      PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
    static const pyglue::Name print_name{"print"}, max_name{"max"}, index_name{"index"},
        spin_pilot_name{"Spin_Pilot"}, get_base_units_name{"get_base_units"},
        percentage_name{"Tandem_Chip_Percentage"};
    using pyglue::own;

    pyglue::call(pyglue::global(module, print_name),
                 pyglue::py("Please wait while calculating the optimal base unit ..."));
    Ref percentages = own(PyList_New(0));
    Ref base_units = pyglue::call(pyglue::service(module, spin_pilot_name, get_base_units_name),
                                  casino, table, currency);
    Ref iterator = own(PyObject_GetIter(base_units.get()));
    while (Ref base_unit = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref estimate;
        if (rule::base_unit_within_limits(base_unit, initial_balance, goal, max_loss)) {
            Ref estimator = pyglue::global(module, percentage_name);
            estimate =
                is_own_function(estimator.get(), module, "Tandem_Chip_Percentage")
                    ? percentage(module, base_unit.get(), initial_balance, goal, max_loss, Py_True)
                    : pyglue::call(estimator, base_unit, initial_balance, goal, max_loss, Py_True);
        } else {
            estimate = pyglue::py(0.0);
        }
        pyglue::check(PyList_Append(percentages.get(), estimate.get()));
    }
    if (PyErr_Occurred()) pyglue::raise_set_error();
    Ref max_percentage = pyglue::call(pyglue::global(module, max_name), percentages);
    Ref index = pyglue::call_method(percentages, index_name, max_percentage);
    Ref best = own(PyObject_GetItem(base_units.get(), index.get()));
    return own(PyTuple_Pack(2, best.get(), max_percentage.get()));
}

}  // namespace tandem
