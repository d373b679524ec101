// What the betting loop of a live session hands to its close-out.
#pragma once

#include <initializer_list>

#include "../pyglue/call.hpp"
#include "functions.hpp"

namespace tandem {

// The call's parameters, borrowed from the caller's arguments for the whole call.
struct SessionArguments {
    PyObject* casino;
    PyObject* table;
    PyObject* currency;
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* to_addr;
    PyObject* version;
    PyObject* liveStats;
};

// The session state as the betting loop leaves it.
struct SessionState {
    Ref start;       // time.time() at set-up
    Ref balance;     // the amount, as last rounded
    Ref bet_amount;  // always a value of round(..., 2)
    Ref spins;       // list
    Ref balances;    // list
    long long spin = 1;
    Ref trend_plot;  // only with liveStats
};

// Names the session and its close-out look up or call.
namespace session_names {
inline const pyglue::Name Spin_Pilot{"Spin_Pilot"}, time{"time"}, round{"round"}, int_{"int"},
    max_bets{"max_bets"}, update_graph{"update_graph"}, keep_alive{"keep_alive"}, append{"append"};
}

// The strategy's name as the host shows it.
inline constexpr const char strategy_name[] = "Rudovo Zeri";

// round(value, 2) with the builtin `round` looked up now.
inline Ref round2(PyObject* module, pyglue::Borrowed value) {
    return pyglue::call(pyglue::global(module, session_names::round), value, pyglue::py(2LL));
}

// A new list of the given objects, each referenced anew.
inline Ref list_of(std::initializer_list<pyglue::Borrowed> objects) {
    Ref list = pyglue::own(PyList_New(static_cast<Py_ssize_t>(objects.size())));
    Py_ssize_t i = 0;
    for (PyObject* object : objects) PyList_SET_ITEM(list.get(), i++, Py_NewRef(object));
    return list;
}

// `object[index]`, as the subscript expression does it.
inline Ref item(PyObject* object, long long index) {
    return pyglue::own(PyObject_GetItem(object, pyglue::py(index).get()));
}

// The trend plot, which exists only when liveStats was true at its creation;
// a liveStats whose truth changed since then meets the missing local as the
// interpreter would report it.
inline pyglue::Borrowed trend_plot_of(const SessionState& state) {
    if (!state.trend_plot)
        pyglue::raise(PyExc_UnboundLocalError,
                      "cannot access local variable 'trend_plot' where it is not associated "
                      "with a value");
    return state.trend_plot.get();
}

// update_graph(strategy, spins, balances, stake) and keep_alive() on the trend plot.
inline void feed_trend_plot(const SessionState& state, PyObject* stake) {
    pyglue::Borrowed plot = trend_plot_of(state);
    pyglue::call_method(plot, session_names::update_graph, pyglue::py(strategy_name), state.spins,
                        state.balances, stake);
    pyglue::call_method(plot, session_names::keep_alive);
}

// Classifies, stores and reports the ended session, then runs the trend plot.
void close_out(PyObject* module, const SessionArguments& args, SessionState& state);

}  // namespace tandem
