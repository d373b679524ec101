// The chain of Tandem_Chip_Simulator's session: the arguments rounded to two
// decimals and the stake not; the paid stake rounded, the won amount rounded
// but the balance after the win not; the loss count running over the whole
// session, a win bringing back only the stake.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "chain.hpp"

namespace tandem::odds {

class SimulatorChain {
public:
    // The ends told apart: goal reached ("yes"), and not ("no").
    static constexpr std::size_t kinds = 2;
    static void tally(const End& end, std::array<double, kinds>& chance) {
        chance[end.reason == Reason::goal ? 0 : 1] = 1;
    }

    SimulatorChain(const Amount& base_unit, const Amount& initial_balance, const Amount& goal,
                   const Amount& max_loss)
        : initial_balance_(rounded(initial_balance)),
          balance_(rounded(initial_balance_)),
          floor_(difference(initial_balance_, rounded(max_loss))),
          target_(sum(initial_balance_, rounded(goal))),
          stakes_(base_unit, doubling_span(floor_, target_),
                  [](const Amount& stake, Amount& out) { return scale(2, stake, out); }) {
        const bool large = std::fabs(initial_balance_.as_double()) +
                               std::fabs(target_.as_double()) + std::fabs(floor_.as_double()) >=
                           plain_magnitude;
        for (std::size_t level = 0; level < stakes_.size(); ++level)
            kept_.push_back(large || near_half_cent(stakes_.at(static_cast<std::uint8_t>(level))));
    }

    State start() const { return {balance_, 0, 0}; }

    // Whether the session stops in `s`, and then how.
    bool stops(const State& s, End& end) const {
        const Amount needed = sum(floor_, stakes_.at(s.level));
        if (greater_equal(s.balance, needed) && less(s.balance, target_)) return false;
        const bool won = greater_equal(s.balance, target_);
        end = won ? End{Reason::goal, Word::won} : End{Reason::floor, Word::lost};
        return true;
    }

    Spin spin(const State& s) const {
        const Amount& bet = stakes_.at(s.level);
        const Amount paid = rounded(difference(s.balance, bet));
        const Amount won = sum(paid, rounded(times(rule::split_return, bet)));
        return {bet, {won, 0, s.count}, after_loss(s, paid)};
    }

    // A win leads to the base unit with the count unchanged, so any state at
    // level 0 may be entered from elsewhere; and as the balance after a win
    // is not rounded, two balances a hair apart pay a stake into the same
    // state, so the first state of each doubled stake is kept too. A stake
    // with a half cent (0.225) pays a balance minus it onto a tie that the
    // float's last bits break, so two balances a cent apart may pay into one
    // rounded balance: at its level every state is kept. (Any other part of
    // a cent rounds every balance the same way, a shift by whole cents.)
    bool is_entry(const State& s) const {
        return s.level == 0 || s.count == 0 || s.level >= kept_.size() || kept_[s.level];
    }

    // The counts at the base unit share a balance's entry.
    static Group group_of(const State& s) {
        if (s.level == 0) return {0, rule::losses_per_doubling, s.count};
        return {static_cast<std::uint16_t>(rule::position_of(s.level, s.count)), 1, 0};
    }

private:
    friend class DenseSimulator;
    friend class CentsSimulator;
    friend class WideSimulator;

    static bool near_half_cent(const Amount& stake) {
        const double cents = stake.as_double() * 100;
        return std::fabs(cents - std::floor(cents) - 0.5) < 1e-3;
    }

    Amount initial_balance_, balance_, floor_, target_;
    Stakes stakes_;
    std::vector<bool> kept_;  // by level: every state of the level is kept
};

}  // namespace tandem::odds
