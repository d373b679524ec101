// The session's rule in one place, for the live strategy, the simulator and
// every chain of the exact odds: the stake is doubled after every eighth loss
// in a row, a won split returns 18 times the stake, and a base unit is tried
// only when it fits the session's limits.
#pragma once

#include <cstdint>

#include "../pyglue/ref.hpp"

namespace tandem::rule {

// The stake is doubled each time this many losses in a row have been
// counted, and a win starts the count again.
inline constexpr int losses_per_doubling = 8;
static_assert((losses_per_doubling & (losses_per_doubling - 1)) == 0,
              "the lines of the exact odds lay a stake level out in a power of two of positions");

// A split pays 17 to 1: the stake comes back with 17 times its value.
inline constexpr int split_return = 18;

// Whether the count of losses in a row, just raised, doubles the stake.
template <class Count>
constexpr bool doubles_at(Count losses_in_a_row) {
    return losses_in_a_row % losses_per_doubling == 0;
}

// The count modulo the doubling after one more loss.
constexpr int count_after_loss(int count) { return (count + 1) % losses_per_doubling; }

// A run of losses from the base stake with the count at 0, one position a
// loss: position `p` is at stake level level_at(p) (the stake doubled that
// many times) with count_at(p) losses counted since the last doubling.
constexpr int level_at(int position) {
    return static_cast<int>(static_cast<unsigned>(position) / losses_per_doubling);
}
constexpr int count_at(int position) {
    return static_cast<int>(static_cast<unsigned>(position) % losses_per_doubling);
}
constexpr int position_of(int level, int count) { return losses_per_doubling * level + count; }

// The base stakes lost before position `p` of such a run: every full level
// below its own, and its own stake for each loss counted at it.
constexpr std::int64_t base_stakes_lost_before(int position) {
    const std::int64_t stake = std::int64_t{1} << level_at(position);
    return losses_per_doubling * (stake - 1) + count_at(position) * stake;
}

// Whether the search of the base units tries `base_unit`: `base_unit <= goal
// and base_unit <= initial_balance and base_unit <= max_loss`, with the
// interpreter's `<=`, stopping at the first false test.
inline bool base_unit_within_limits(pyglue::Borrowed base_unit, pyglue::Borrowed initial_balance,
                                    pyglue::Borrowed goal, pyglue::Borrowed max_loss) {
    return pyglue::compare(base_unit, goal, Py_LE) &&
           pyglue::compare(base_unit, initial_balance, Py_LE) &&
           pyglue::compare(base_unit, max_loss, Py_LE);
}

}  // namespace tandem::rule
