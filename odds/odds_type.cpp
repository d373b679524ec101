/*
 * Turns a solved session into the Python result. The two public functions read the chance array by
 * the positions their chain's tally writes, build the outcomes dict and pass both to result, which
 * fills the struct sequence by position; its type is made by odds_type on first use.
 */
#include "odds_type.hpp"

#include <array>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "../pyglue/names.hpp"

namespace tandem::odds {

namespace {

using pyglue::own;
using pyglue::Ref;

// The order is that of the values array in result: moving a row here without moving its value
// there would put figures under the wrong names.
PyStructSequence_Field fields[] = {
    {"goal", "probability that the session ends with the goal reached"},
    {"floor",
     "probability that it stops because the next stake no longer fits above the "
     "loss floor"},
    {"table_limit",
     "probability that it stops because the stake is above the table's limit "
     "for a split (0.0 for the simulator)"},
    {"rounds", "expected number of rounds"},
    {"change", "expected final balance minus initial balance"},
    {"staked", "expected total staked"},
    {"states", "number of states solved"},
    {"outcomes", "probability of each outcome text"},
    {nullptr, nullptr},
};

// The closing null row is not a field: nine rows give eight fields.
constexpr std::size_t field_count = std::size(fields) - 1;

PyStructSequence_Desc description = {
    "Tandem_Chip_Odds.odds",
    "The exact odds of one session of the strategy.",
    fields,
    static_cast<int>(field_count),
};

// The words are interned once: a dict of a few items is then made without
// making or hashing a string.
Ref outcomes_of(std::initializer_list<std::pair<const pyglue::Name*, double>> items) {
    Ref outcomes = own(PyDict_New());
    for (const auto& [word, probability] : items)
        pyglue::check(PyDict_SetItem(outcomes.get(), *word, pyglue::py(probability).get()));
    return outcomes;
}

const pyglue::Name yes{"yes"}, no{"no"}, won{"Won"}, lost{"Lost"}, table_limit{"Table Limit"},
    tied{"Tied"};

template <std::size_t Kinds>
Ref result(const Solution<Kinds>& solution, double table_limit, Ref outcomes) {
    const Figures<Kinds>& f = solution.figures;
    // The values are all made before any is stored, so if making one throws, the Refs free the
    // others and the unfilled tuple.
    Ref odds = own(PyStructSequence_New(odds_type()));
    std::array<Ref, field_count> values = {
        pyglue::py(f.chance[0]),
        pyglue::py(f.chance[1]),
        pyglue::py(table_limit),
        pyglue::py(f.rounds),
        pyglue::py(f.change),
        pyglue::py(f.staked),
        own(PyLong_FromUnsignedLongLong(solution.states)),
        std::move(outcomes),
    };
    // PyStructSequence_SetItem takes over the reference, hence the release.
    for (std::size_t i = 0; i < values.size(); ++i)
        PyStructSequence_SetItem(odds.get(), static_cast<Py_ssize_t>(i), values[i].release());
    return odds;
}

}  // namespace

PyTypeObject* odds_type() {
    // A failed creation leaves the pointer null, so the next call tries again.
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = PyStructSequence_NewType(&description);
    if (type == nullptr) pyglue::raise_set_error();
    return type;
}

Ref simulator_result(const Solution<SimulatorChain::kinds>& solution) {
    const auto& chance = solution.figures.chance;
    return result(solution, 0.0, outcomes_of({{&yes, chance[0]}, {&no, chance[1]}}));
}

Ref live_result(const Solution<LiveChain::kinds>& solution) {
    const auto& chance = solution.figures.chance;
    // Places 0 to 2 are the reasons and 3 to 5 the words after "Won", which shares place 0. With
    // balance 100, loss limit 5, base unit 10 and split limit 50, the first stake needs 105, so
    // floor and "Tied" are both 1.
    return result(solution, chance[2],
                  outcomes_of({{&won, chance[0]},
                               {&lost, chance[3]},
                               {&table_limit, chance[4]},
                               {&tied, chance[5]}}));
}

}  // namespace tandem::odds
