// The live betting session: the split source, the start-up wait, the trend
// plot and the betting loop with its stake progression. Every stake goes on
// one split; a loss repeats the stake, every eighth loss in a row doubles it,
// and a win brings it back to the base unit.
//
// Amounts stay whatever numbers the host passed (ints, floats, Decimals): they
// meet only through the interpreter's generic number operations and the
// builtin round(x, 2), at the points where the strategy rounds.
#include "live_session.hpp"

#include <array>

#include "../pyglue/context.hpp"
#include "../pyglue/periodic_check.hpp"
#include "../pyglue/unpack.hpp"
#include "../session_arithmetic/first_stake.hpp"
#include "../session_arithmetic/rule.hpp"

namespace tandem {

namespace {

namespace names {
using namespace session_names;
static const pyglue::Name os{"os"}, getenv{"getenv"}, path{"path"}, join{"join"},
    makedirs{"makedirs"}, exist_ok{"exist_ok"}, open{"open"}, range{"range"},
    read_data_from_file{"read_data_from_file"}, process_data{"process_data"},
    random_split{"random_split"}, is_light{"is_light"}, mute{"mute"},
    speak_message{"speak_message"}, sleep{"sleep"}, time_{"time"}, Trend_Plot{"Trend_Plot"},
    TrendPlot{"TrendPlot"}, can_I_bet{"can_I_bet"}, click_at_repeat{"click_at_repeat"},
    click_at_double{"click_at_double"}, find_best_combination{"find_best_combination"},
    items{"items"}, click_at_base_unit{"click_at_base_unit"}, click_on_cheval{"click_on_cheval"},
    bet_time_closed{"bet_time_closed"}, result_check{"result_check"};
}  // namespace names

constexpr const char random_option[] = "Rudovo Zeri Random";

// time.sleep(seconds), noted in the loop's pass.
void sleep_for(PyObject* module, const Ref& seconds, pyglue::LoopPass& pass) {
    pyglue::call(pass.note(pyglue::service(module, names::time, names::sleep)), seconds);
}

// Spin_Pilot.<service>(casino, table), the shape of every table query.
Ref ask_table(PyObject* module, const pyglue::Name& service, const SessionArguments& args,
              pyglue::LoopPass& pass) {
    return pyglue::call(pass.note(pyglue::service(module, names::Spin_Pilot, service)), args.casino,
                        args.table);
}

Ref ask_table(PyObject* module, const pyglue::Name& service, const SessionArguments& args) {
    pyglue::LoopPass outside_a_loop;
    return ask_table(module, service, args, outside_a_loop);
}

bool is_random_option(PyObject* number) {
    return pyglue::compare(item(number, 0), pyglue::py(random_option), Py_EQ);
}

// A number the form left blank (False, " ", "" or None, tested in that order)
// becomes -1; any other goes through int().
Ref form_number(PyObject* module, PyObject* value) {
    if (pyglue::compare(value, Py_False, Py_EQ) || pyglue::compare(value, pyglue::py(" "), Py_EQ) ||
        pyglue::compare(value, pyglue::py(""), Py_EQ) || pyglue::compare(value, Py_None, Py_EQ))
        return pyglue::py(-1LL);
    return pyglue::call(pyglue::global(module, names::int_), value);
}

// The split settings from the saved form, which is emptied after the first
// read. While no form is waiting it is read again at once until the host
// writes one; that form is used and left in the file.
Ref number_from_saved_form(PyObject* module) {
    // Each step is its own statement, so that names are looked up and values
    // computed in the order the interpreter evaluates the expression.
    Ref join =
        pyglue::attr(pyglue::attr(pyglue::global(module, names::os), names::path), names::join);
    Ref appdata =
        pyglue::call(pyglue::service(module, names::os, names::getenv), pyglue::py("APPDATA"));
    Ref user_data_path = pyglue::call(join, appdata, pyglue::py("Orvane_Roulette"));
    pyglue::call_with_keyword(pyglue::service(module, names::os, names::makedirs), names::exist_ok,
                              Py_True, user_data_path);
    Ref file_path = pyglue::call(
        pyglue::attr(pyglue::attr(pyglue::global(module, names::os), names::path), names::join),
        user_data_path, pyglue::py("form_data.txt"));

    auto read = [&](pyglue::LoopPass& pass) {
        return pyglue::call(pass.note(pyglue::global(module, names::read_data_from_file)),
                            file_path);
    };
    pyglue::LoopPass first_read;
    Ref data = read(first_read);
    Ref emptied = pyglue::call(pyglue::global(module, names::open), file_path, pyglue::py("w"));
    pyglue::with(emptied, [](PyObject*) { return Ref::borrow(Py_None); });
    pyglue::LoopPass pass;
    while (pyglue::compare(data, Py_None, Py_EQ)) {
        data = read(pass);
        pass.end();
    }

    Ref settings = pyglue::call(pyglue::global(module, names::process_data), data);
    auto [split_option, first, second] = pyglue::unpack<3>(settings);
    Ref first_number = form_number(module, first.get());
    Ref second_number = form_number(module, second.get());
    return list_of({split_option, first_number, second_number});
}

// Whether (first, second) equals, item by item, one of the splits of the
// split table.
bool is_layout_split(PyObject* first, PyObject* second) {
    Ref table = split_pairs();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(table.get()); ++i) {
        PyObject* split = PyList_GET_ITEM(table.get(), i);
        if (pyglue::compare(first, PyTuple_GET_ITEM(split, 0), Py_EQ) &&
            pyglue::compare(second, PyTuple_GET_ITEM(split, 1), Py_EQ))
            return true;
    }
    return false;
}

// The split of the session: a random draw, or the custom pair, which must be
// a split of the layout so that no money goes on a bet that cannot win.
Ref choose_split(PyObject* module, PyObject* number) {
    if (is_random_option(number)) return pyglue::call(pyglue::global(module, names::random_split));
    Ref first = item(number, 1), second = item(number, 2);
    if (!is_layout_split(first.get(), second.get())) {
        PyErr_Format(PyExc_ValueError,
                     "the custom split %R and %R is not a split of the single-zero layout",
                     first.get(), second.get());
        pyglue::raise_set_error();
    }
    return list_of({first, second});
}

// Waits while the table's start-up light is on: mutes the table and speaks the
// two messages once, then polls without pause.
//
// Every loop of the session that waits on the host ends each pass with the
// interpreter's periodic check, where a loop written in Python makes it, so
// that with services answering from C alone Ctrl-C is seen and other threads
// get their turn; a pass that called a Python function has made it already.
void start_up_wait(PyObject* module, const SessionArguments& args) {
    bool mute_called = false, message_told = false;
    pyglue::LoopPass pass;
    while (pyglue::truthy(ask_table(module, names::is_light, args, pass))) {
        if (!mute_called) {
            ask_table(module, names::mute, args, pass);
            mute_called = true;
        }
        if (!message_told) {
            pyglue::call(
                pass.note(pyglue::service(module, names::Spin_Pilot, names::speak_message)));
            sleep_for(module, pyglue::py(7LL), pass);
            pyglue::call(
                pass.note(pyglue::service(module, names::Spin_Pilot, names::speak_message)));
            message_told = true;
        }
        pass.end();
    }
}

class BettingLoop {
public:
    BettingLoop(PyObject* module, const SessionArguments& args, pyglue::Borrowed number,
                SessionState& state)
        : module_(module), args_(args), number_(number), state_(state) {}

    void run(PyObject* split, PyObject* max_split) {
        split_ = Ref::borrow(split);
        while (stake_fits_above_floor() && below_goal() &&
               pyglue::compare(round2(module_, state_.bet_amount), max_split, Py_LE)) {
            if (pyglue::truthy(ask_table(module_, names::can_I_bet, args_, pass_))) place();
            if (pyglue::truthy(ask_table(module_, names::bet_time_closed, args_, pass_)) &&
                pyglue::truthy(ask_table(module_, names::can_I_bet, args_, pass_)))
                read_result();
            sleep_for(module_, pyglue::py(1LL), pass_);
            pass_.end();
        }
    }

private:
    bool stake_fits_above_floor() const {
        Ref floor = pyglue::own(PyNumber_Subtract(args_.initial_balance, args_.max_loss));
        Ref needed = pyglue::own(PyNumber_Add(floor.get(), state_.bet_amount.get()));
        return pyglue::compare(state_.balance, needed, Py_GE);
    }

    bool below_goal() const {
        return pyglue::compare(state_.balance,
                               pyglue::own(PyNumber_Add(args_.initial_balance, args_.goal)), Py_LT);
    }

    // Spin_Pilot.<service>, noted in the pass.
    Ref pilot(const pyglue::Name& service) {
        Ref found = pyglue::service(module_, names::Spin_Pilot, service);
        pass_.note(found);
        return found;
    }

    void place() {
        pyglue::check(PyList_Append(state_.spins.get(), pyglue::py(state_.spin - 1).get()));
        pyglue::check(PyList_Append(state_.balances.get(), state_.balance.get()));
        if (pyglue::truthy(args_.liveStats)) feed_trend_plot(state_, state_.bet_amount.get());
        if (repeat_) {
            pyglue::call(pilot(names::click_at_repeat), args_.casino, args_.table,
                         args_.initial_balance, args_.version);
            if (double_)
                pyglue::call(pilot(names::click_at_double), args_.casino, args_.table,
                             args_.initial_balance, args_.version);
        } else {
            place_fresh_chips();
        }
        // The stake leaves the balance as soon as it is on the table.
        state_.balance = round2(
            module_, pyglue::own(PyNumber_Subtract(state_.balance.get(), state_.bet_amount.get())));
    }

    void place_fresh_chips() {
        // The service is looked up before its arguments are worked out.
        Ref find_best_combination = pilot(names::find_best_combination);
        Ref stake = round2(module_, state_.bet_amount);
        Ref unit_counts_dict = pyglue::call(find_best_combination, args_.casino, args_.table,
                                            args_.currency, stake, args_.version);
        Ref entries = pyglue::own(
            PyObject_GetIter(pyglue::call_method(unit_counts_dict, names::items).get()));
        while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
            auto [base_unit_1, count] = pyglue::unpack<2>(entry);
            pyglue::call(pilot(names::click_at_base_unit), args_.casino, args_.table,
                         args_.currency, base_unit_1, state_.balance, args_.initial_balance,
                         args_.version);
            Ref chips = pyglue::own(
                PyObject_GetIter(pyglue::call(pyglue::global(module_, names::range), count).get()));
            while (Ref chip = Ref::steal(PyIter_Next(chips.get()))) {
                Ref click_on_cheval = pilot(names::click_on_cheval);
                chip_pass_.note(click_on_cheval);
                Ref first = item(split_.get(), 0);
                Ref second = item(split_.get(), 1);
                pyglue::call(click_on_cheval, args_.casino, args_.table, first, second);
                sleep_for(module_, pyglue::py(0.1), chip_pass_);
                chip_pass_.end();
            }
            if (PyErr_Occurred()) pyglue::raise_set_error();
        }
        if (PyErr_Occurred()) pyglue::raise_set_error();
    }

    void read_result() {
        ++state_.spin;
        Ref result =
            pyglue::call(pilot(names::result_check), args_.casino, args_.table, pyglue::py(1LL));
        if (pyglue::compare(result, item(split_.get(), 0), Py_EQ) ||
            pyglue::compare(result, item(split_.get(), 1), Py_EQ)) {
            repeat_ = false;
            double_ = false;
            cons_losses_ = 0;
            // A split pays 17 to 1: the stake comes back with 17 times its value.
            Ref payout = pyglue::own(
                PyNumber_Multiply(pyglue::py(static_cast<long long>(rule::split_return)).get(),
                                  round2(module_, state_.bet_amount).get()));
            state_.balance =
                round2(module_, pyglue::own(PyNumber_Add(state_.balance.get(), payout.get())));
            state_.bet_amount = round2(module_, args_.base_unit);
            if (is_random_option(number_))
                split_ = pyglue::call(pyglue::global(module_, names::random_split));
        } else {
            repeat_ = true;
            ++cons_losses_;
            double_ = rule::doubles_at(cons_losses_);
            if (double_)
                state_.bet_amount = round2(
                    module_,
                    pyglue::own(PyNumber_Multiply(state_.bet_amount.get(), pyglue::py(2LL).get())));
        }
    }

    PyObject* module_;
    const SessionArguments& args_;
    PyObject* number_;
    SessionState& state_;
    Ref split_;
    bool repeat_ = false;
    bool double_ = false;
    long long cons_losses_ = 0;
    pyglue::LoopPass pass_;       // of the betting loop
    pyglue::LoopPass chip_pass_;  // of the placement of one chip value's chips
};

}  // namespace

Ref strategy(PyObject* module, PyObject* casino, PyObject* table, PyObject* currency,
             PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
             PyObject* number_argument, PyObject* to_addr, PyObject* version, PyObject* liveStats) {
    const SessionArguments args{casino, table,    currency, base_unit, initial_balance,
                                goal,   max_loss, to_addr,  version,   liveStats};
    // Before anything touches the saved form or the table.
    Ref first_stake = round2(module, base_unit);
    refuse_stake_rounding_to_nothing("the base unit", base_unit, first_stake.get());

    Ref number = Ref::borrow(number_argument);
    if (pyglue::compare(number, pyglue::py(0LL), Py_EQ)) number = number_from_saved_form(module);

    SessionState state;
    state.start = pyglue::call(pyglue::service(module, names::time, names::time_));
    state.balance = Ref::borrow(initial_balance);
    state.bet_amount = first_stake;
    state.spins = pyglue::own(PyList_New(0));
    state.balances = pyglue::own(PyList_New(0));
    Ref max_bets = ask_table(module, names::max_bets, args);
    Ref max_split = item(max_bets.get(), 1);
    Ref split = choose_split(module, number.get());

    start_up_wait(module, args);

    if (pyglue::truthy(liveStats)) {
        state.trend_plot = pyglue::call(
            pyglue::service(module, names::Trend_Plot, names::TrendPlot), pyglue::py("Live Stats"),
            pyglue::py(strategy_name), pyglue::py("assets/Spin_Pilot_logo.ico"), initial_balance);
        Ref first_spins = list_of({pyglue::py(0LL)});
        Ref first_balances = list_of({initial_balance});
        pyglue::call_method(state.trend_plot, names::update_graph, pyglue::py(strategy_name),
                            first_spins, first_balances, pyglue::py(0LL));
        pyglue::call_method(state.trend_plot, names::keep_alive);
    }

    BettingLoop(module, args, number, state).run(split.get(), max_split.get());
    close_out(module, args, state);
    return Ref::borrow(Py_None);
}

}  // namespace tandem
