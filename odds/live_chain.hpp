// The chain of a live session at a table (Tandem_Chip_Strategy): the balance
// starts unrounded and the limits stay as given; every stake is a rounded
// amount, the balance is rounded after the stake is paid and after a win is
// added; a win resets the loss count; and the session also stops when the
// stake is above the table's limit for a split. Its end is worded as the
// close-out words it.
#pragma once

#include <array>
#include <cmath>

#include "chain.hpp"

namespace tandem::odds {

class LiveChain {
public:
    // The ends told apart: the three reasons to stop (goal, floor, table
    // limit), then the words "Lost", "Table Limit" and "Tied" ("Won" is the
    // goal).
    static constexpr std::size_t kinds = 6;
    static void tally(const End& end, std::array<double, kinds>& chance) {
        chance[static_cast<std::size_t>(end.reason)] = 1;
        if (end.word != Word::won) chance[2 + static_cast<std::size_t>(end.word)] = 1;
    }

    LiveChain(const Amount& base_unit, const Amount& initial_balance, const Amount& goal,
              const Amount& max_loss, const Amount& split_limit)
        : initial_balance_(initial_balance),
          floor_(difference(initial_balance, max_loss)),
          target_(sum(initial_balance, goal)),
          split_limit_(split_limit),
          stakes_(rounded(base_unit), doubling_span(floor_, target_),
                  [](const Amount& stake, Amount& out) {
                      Amount doubled;
                      return scale(2, stake, doubled) && round_cents(doubled, out);
                  }),
          every_state_kept_(std::fabs(initial_balance.as_double()) + std::fabs(goal.as_double()) +
                                std::fabs(max_loss.as_double()) >=
                            plain_magnitude) {}

    State start() const { return {initial_balance_, 0, 0}; }

    bool stops(const State& s, End& end) const {
        const Amount& bet = stakes_.at(s.level);
        const Amount needed = sum(floor_, bet);
        const Amount shown = rounded(bet);
        const bool fits = greater_equal(s.balance, needed);
        const bool below_goal = less(s.balance, target_);
        if (fits && below_goal && !less(split_limit_, shown)) return false;
        end.reason = !below_goal ? Reason::goal : !fits ? Reason::floor : Reason::table_limit;
        end.word = word(s, bet, shown);
        return true;
    }

    Spin spin(const State& s) const {
        const Amount& bet = stakes_.at(s.level);
        const Amount paid = rounded(difference(s.balance, bet));
        const Amount won = rounded(sum(paid, times(rule::split_return, rounded(bet))));
        return {bet, {won, 0, 0}, after_loss(s, paid)};
    }

    // Only a win enters a state from elsewhere, and it resets the count:
    // the stakes are whole cents, so two rounded balances never pay into one
    // (and the lines of wins all start a stake or more above the first
    // state's, so none meets the first state's line). Beyond
    // plain_magnitude, rounding may join two balances, and every state is
    // kept (the dense solve proves that it does not below
    // dense::rounded_magnitude, and answers such a session itself; the wide
    // solve, wide_live.hpp, finds where they do beyond it).
    bool is_entry(const State& s) const {
        return (s.level == 0 && s.count == 0) || every_state_kept_;
    }

    static Group group_of(const State& s) {
        return {static_cast<std::uint16_t>(rule::position_of(s.level, s.count)), 1, 0};
    }

private:
    // "Won", "Lost", "Table Limit" or "Tied", the first rule that holds.
    Word word(const State& s, const Amount& bet, const Amount& shown) const {
        if (greater_equal(s.balance, target_)) return Word::won;
        if (less(s.balance, sum(floor_, shown)) && !equal(s.balance, initial_balance_))
            return Word::lost;
        if (less(split_limit_, bet)) return Word::table_limit;
        return Word::tied;
    }

    friend class DenseLive;
    friend class WideLive;
    template <class Entries>
    friend class WideLiveOn;

    Amount initial_balance_, floor_, target_, split_limit_;
    Stakes stakes_;
    bool every_state_kept_;
};

}  // namespace tandem::odds
