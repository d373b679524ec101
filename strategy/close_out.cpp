// The close-out of a live session: the final point of the records, the
// outcome word, the session's duration and date, the records and the e-mail
// report handed to the host, and the trend plot's final run.
#include "live_session.hpp"

namespace tandem {

namespace {

namespace names {
using namespace session_names;
static const pyglue::Name time_{"time"}, datetime{"datetime"}, now{"now"}, date{"date"},
    strftime{"strftime"}, format_time{"format_time"}, save_balance{"save_balance"},
    save_data{"save_data"}, send_email{"send_email"}, from_addr{"from_addr"}, os{"os"},
    getenv{"getenv"}, run{"run"};
}  // namespace names

// The report sender address: a setting of the process, read when a report
// goes out, so that a change of it reaches the next session.
constexpr const char sender_variable[] = "TANDEM_CHIP_REPORT_SENDER";
constexpr const char default_sender[] = "noreply@localhost";

Ref report_sender(PyObject* module) {
    Ref sender = pyglue::call(pyglue::service(module, names::os, names::getenv),
                              pyglue::py(sender_variable));
    // An empty value names no address either.
    if (sender.get() == Py_None ||
        (PyUnicode_Check(sender.get()) && PyUnicode_GET_LENGTH(sender.get()) == 0))
        return pyglue::py(default_sender);
    return sender;
}

// "Won", "Lost", "Table Limit" or "Tied", the first rule that holds; the
// table's limit is asked anew, and only when it decides.
Ref outcome_word(PyObject* module, const SessionArguments& args, const SessionState& state) {
    Ref goal_line = pyglue::own(PyNumber_Add(args.initial_balance, args.goal));
    if (pyglue::compare(state.balance, goal_line, Py_GE)) return pyglue::py("Won");
    Ref floor = pyglue::own(PyNumber_Subtract(args.initial_balance, args.max_loss));
    Ref last_stake_line =
        pyglue::own(PyNumber_Add(floor.get(), round2(module, state.bet_amount).get()));
    if (pyglue::compare(state.balance, last_stake_line, Py_LT) &&
        pyglue::compare(state.balance, args.initial_balance, Py_NE))
        return pyglue::py("Lost");
    Ref max_bets = pyglue::call(pyglue::service(module, names::Spin_Pilot, names::max_bets),
                                args.casino, args.table);
    if (pyglue::compare(state.bet_amount, item(max_bets.get(), 1), Py_GT))
        return pyglue::py("Table Limit");
    return pyglue::py("Tied");
}

Ref pilot(PyObject* module, const pyglue::Name& service) {
    return pyglue::service(module, names::Spin_Pilot, service);
}

}  // namespace

void close_out(PyObject* module, const SessionArguments& args, SessionState& state) {
    pyglue::check(PyList_Append(state.spins.get(), pyglue::py(state.spin - 1).get()));
    pyglue::check(PyList_Append(state.balances.get(), state.balance.get()));
    if (pyglue::truthy(args.liveStats)) feed_trend_plot(state, pyglue::py(0LL).get());

    Ref result = outcome_word(module, args, state);

    Ref end = pyglue::call(pyglue::service(module, names::time, names::time_));
    // format_time is looked up before int(end - start) is worked out.
    Ref format_time = pilot(module, names::format_time);
    Ref int_ = pyglue::global(module, names::int_);
    Ref elapsed = pyglue::call(int_, pyglue::own(PyNumber_Subtract(end.get(), state.start.get())));
    Ref total_time = pyglue::call(format_time, elapsed);

    Ref current_date = pyglue::call_method(
        pyglue::call_method(pyglue::global(module, names::datetime), names::now), names::date);
    Ref formatted_date = pyglue::call_method(current_date, names::strftime, pyglue::py("%d/%m/%Y"));

    pyglue::call(pilot(module, names::save_balance), state.spins);
    pyglue::call(pilot(module, names::save_balance), state.balances);

    Ref strategy = pyglue::py(strategy_name);
    Ref record = list_of({formatted_date, args.casino, strategy, args.base_unit,
                          args.initial_balance, args.goal, state.balance, result, total_time});
    pyglue::call(pilot(module, names::save_data), record);

    Ref send_email = pilot(module, names::send_email);
    Ref sender = report_sender(module);
    pyglue::call_with_keyword(send_email, names::from_addr, sender, args.casino, args.table,
                              args.to_addr, result, args.currency, args.base_unit,
                              args.initial_balance, state.balance, args.goal, total_time, strategy);

    if (pyglue::truthy(args.liveStats)) pyglue::call_method(trend_plot_of(state), names::run);
}

}  // namespace tandem
