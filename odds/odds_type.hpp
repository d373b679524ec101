// The result type `odds`: a struct sequence (immutable, with a readable repr)
// of the figures of one session.
#pragma once

#include "../pyglue/ref.hpp"
#include "live_chain.hpp"
#include "simulator_chain.hpp"
#include "solver.hpp"

namespace tandem::odds {

// The type, made once per process.
PyTypeObject* odds_type();

// An `odds` of the simulator's session: no table limit, outcomes "yes"/"no".
pyglue::Ref simulator_result(const Solution<SimulatorChain::kinds>& solution);

// An `odds` of a live session, with the close-out's four words as outcomes.
pyglue::Ref live_result(const Solution<LiveChain::kinds>& solution);

}  // namespace tandem::odds
