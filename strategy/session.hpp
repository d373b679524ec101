// One simulated session, for the simulator and for the goal probability that
// runs it directly while `Tandem_Chip_Simulator` is still this module's own.
#pragma once

#include "watched_names.hpp"

namespace tandem {

// Plays one offline session; true when it reached its goal.
bool play_session(const Scope& scope, PyObject* base_unit, PyObject* initial_balance,
                  PyObject* goal, PyObject* max_loss);

// The outcome texts of a session.
pyglue::Borrowed outcome_text(bool reached);

}  // namespace tandem
