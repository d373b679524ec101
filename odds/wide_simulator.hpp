// The simulator's chain beyond plain_magnitude, up to the range the native
// arithmetic rounds (cents_limit), in arrays instead of the index; and any
// simulator session of whole cents whose grid is too large for the dense
// solve's cap, so that its refusal is counted, not stored.
//
// The layout is the dense solve's (DenseSimulator): line k of the grid of
// the base stake, entered at any of its first rule::losses_per_doubling
// positions, on its grid points or a few units in the last place beside
// them (the simulator does not round a win's balance). What no longer holds
// out here is the proof that a stake paid from such a balance rounds onto
// the grid point the sum of cents gives, nor that a balance beside a point
// is nearer that point than the next. So the forward pass takes every spin
// it cannot prove (proven_offset) with the chain's own arithmetic: the
// rounded balance after the stake is paid must be the grid point's double,
// and a win's balance must round to the cents it is kept beside. Then every
// state is its line, its position and its offset, one for one, and the
// states are counted exactly before any figure is stored; a spin that
// leaves the layout hands the session on to the general solve (solver.hpp).
// The pass goes up line by line as the dense grid's does: each line
// gathers its entries from the wins of the lines below, reading a few
// balances a line from rings, and counts its run of losses past its first
// positions by level, state by state only where its spins need a check.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "../session_arithmetic/rounding.hpp"
#include "../session_arithmetic/rule.hpp"
#include "big_allocator.hpp"
#include "chain.hpp"
#include "dense_solver.hpp"
#include "simulator_chain.hpp"
#include "solver.hpp"
#include "wide_live.hpp"

namespace tandem::odds {

namespace wide_simulator {

// The offsets, in units in the last place from the double of a balance's
// cents, up to which the spin needs no check when every balance is below
// `highest` in magnitude. Such a balance is within (offset + 1/2) units of
// its cents, a stake of whole cents within a hair of its own, and their
// difference rounded to a double within half a unit more: (offset + 1)
// units and the hair, below half a cent, and round(x, 2) gives the cents
// of the difference; the balance itself rounds to its own cents. Below
// 2**43 a unit is at most 2**-10 (4 of them 0.0039), below 2**44 at most
// 2**-9 (2 of them 0.0039), below 2**45 at most 2**-8 (one 0.0039); a
// stake's hair is below 2**-30 for stakes below 2**22. Beyond, each spin
// is taken with the chain's arithmetic.
inline int proven_offset(double highest, double largest_stake) {
    if (!(largest_stake < 4194304.0)) return -1;  // 2**22
    if (highest < 8796093022208.0) return 3;      // 2**43
    if (highest < 17592186044416.0) return 1;     // 2**44
    if (highest < 35184372088832.0) return 0;     // 2**45
    return -1;
}

}  // namespace wide_simulator

class WideSimulator {
public:
    static constexpr std::size_t kinds = SimulatorChain::kinds;
    using Figures = odds::Figures<kinds>;

    explicit WideSimulator(const SimulatorChain& chain) : chain_(chain) {}

    template <class Poll>
    DenseOutcome solve(std::uint64_t cap, Poll& poll, Solution<kinds>& out) {
        std::int64_t c0 = 0, origin = 0;
        if (!wide::cents_of(chain_.stakes_.at(0), c0) || c0 <= 0 ||
            !wide::cents_of(chain_.balance_, origin))
            return DenseOutcome::not_dense;
        floor_ = chain_.floor_.as_double();
        target_ = chain_.target_.as_double();
        if (!(floor_ >= 0) || !dense::plain(target_, cents_limit)) return DenseOutcome::not_dense;
        grid_.emplace(origin, c0);
        goal_index_ = grid_->first_at_least(target_);
        lines_ = goal_index_ + dense::counts;
        // The grid is laid out whatever the cap: a larger one is counted
        // too, and refused as soon as its states pass the cap.
        if (!levels(c0) || !grid_->lay_out(floor_, dense::lowest_reach(last_), lines_,
                                           static_cast<std::uint64_t>(dense::largest_grid)))
            return DenseOutcome::not_dense;
        const Forward counted = forward(cap, poll);
        if (counted == Forward::too_many) return DenseOutcome::too_many_states;
        // The figures' table holds a line's first positions: one larger
        // than the cap's states allow is left to the general solve.
        if (counted == Forward::not_laid_out || lines_ > static_cast<std::int64_t>(cap) + 4096)
            return DenseOutcome::not_dense;
        out = {backward(poll), states_};
        return DenseOutcome::solved;
    }

private:
    enum class Forward : std::uint8_t { counted, too_many, not_laid_out };
    // The dense grid's marks of a line's entries, on its grid points and
    // beside them, and the stops.
    using Stop = DenseSimulator::Stop;
    using Win = DenseSimulator::Win;
    using Balances = DenseSimulator::Balances;
    using Early = DenseSimulator::Early;
    static constexpr int side_bits = DenseSimulator::side_bits;
    static constexpr int widest_offset = 3;

    Win win_of(std::int64_t paid, int level) const {
        const double balance = grid_->value(paid) + prize_[static_cast<std::size_t>(level)];
        const std::int64_t point = paid + rule::split_return * dense::stake_at(level);
        const std::int64_t offset = dense::ulps_from(grid_->value(point), balance);
        return {balance, point, offset};
    }

    // Whether the stake of `level` paid from `balance`, at grid index m,
    // rounds onto index m less the stake, as the chain rounds it.
    bool pays_onto_grid(double balance, std::int64_t m, int level, std::int64_t offset = 0) const {
        if (std::abs(offset) <= proven_offset_) return true;
        const auto l = static_cast<std::size_t>(level);
        double paid = 0;
        return round_to_cents(balance - stake_value_[l], paid) &&
               paid == grid_->value(m - dense::stake_at(level));
    }

    Stop stop_of(std::int64_t m, int level) const {
        if (m >= goal_index_) return Stop::goal;
        if (level >= last_ || m < fits_from_[static_cast<std::size_t>(level)]) return Stop::floor;
        return Stop::none;
    }

    // Whether the win whose balance lies `offset` units beside grid point
    // `point` (of balance `on_point`) is a state of the layout: on the point,
    // or within widest_offset of it and rounding to its cents (proven up to
    // proven_offset_, else rounded here).
    bool kept_beside(double balance, std::int64_t offset, double on_point) const {
        if (std::abs(offset) > widest_offset) return false;
        double rounded = 0;
        return std::abs(offset) <= proven_offset_ ||
               (round_to_cents(balance, rounded) && rounded == on_point);
    }

    // Line k's entries, gathered from the wins of the states that lead to it
    // as the dense grid gathers them (DenseSimulator::gather), each win's
    // balance beside its point checked as kept_beside says. False when a
    // win falls outside the layout.
    bool gather(std::int64_t k, const Balances& balances, const Early& early,
                const ZeroedTable<std::uint16_t>& run, std::uint8_t& grid_entries,
                std::uint64_t& side_entries) const {
        for (int level = 0; balances.in_use(level, k); ++level) {
            for (int count = 0; count < dense::counts; ++count) {
                if (!DenseSimulator::wins_from(DenseSimulator::source_line(k, level, count), level,
                                               count, early, run))
                    continue;
                const double balance =
                    balances.paid(level, DenseSimulator::paid_from(k, level, count)) +
                    prize_[static_cast<std::size_t>(level)];
                if (balance >= target_) continue;
                const double on_point = balances.point(k - count);
                const std::int64_t offset = dense::ulps_from(on_point, balance);
                if (offset == 0) {
                    grid_entries |= static_cast<std::uint8_t>(1u << count);
                    continue;
                }
                if (!kept_beside(balance, offset, on_point)) return false;
                side_entries |= std::uint64_t{1}
                                << (side_bits * count + DenseSimulator::side_bit(offset));
            }
        }
        return true;
    }

    // The states of line k, entered as `grid_entries` and `side_entries`
    // say, as the dense grid counts them (DenseSimulator::count_line), each
    // spin's stake checked as pays_onto_grid says: its first 8 positions one
    // by one, its run of losses past them by level, and state by state only
    // where no spin on the grid point is proven. Sets which of the first
    // positions win, the states of the run and the position the line ends
    // at; false when a spin leaves the layout.
    bool count_line(std::int64_t k, std::uint8_t grid_entries, std::uint64_t side_entries,
                    const Balances& balances, std::uint64_t& states, std::uint8_t& wins,
                    std::uint16_t& run, std::uint16_t& end) const {
        const int last_entry = DenseSimulator::highest_entry(grid_entries, side_entries);
        bool reached = false;
        for (int j = 0; j < dense::counts; ++j) {
            const std::int64_t m = k - j;  // at the base stake
            const Stop stop = stop_of(m, 0);
            const double on_point = balances.point(m);
            if (((grid_entries >> j) & 1) != 0) reached = true;
            bool next = false;
            if (reached && stop == Stop::none) {
                if (!pays_onto_grid(on_point, m, 0)) return false;
                ++states;
                wins |= static_cast<std::uint8_t>(1u << j);
            }
            const unsigned sides = DenseSimulator::sides_at(side_entries, j);
            for (int bit = 0; bit < side_bits; ++bit) {
                if (((sides >> bit) & 1) == 0) continue;
                const double w = DenseSimulator::beside_value(on_point, bit);
                if (w >= target_ || w < fits_base_) continue;
                if (!pays_onto_grid(w, m, 0, DenseSimulator::side_offset(bit))) return false;
                ++states;
                wins |= static_cast<std::uint8_t>(1u << j);
                next = true;
            }
            if (stop != Stop::none) reached = false;
            if (stop == Stop::floor && j >= last_entry) {
                end = static_cast<std::uint16_t>(std::max(j, last_entry + 1));
                return true;
            }
            reached = reached || next;
        }
        // Past position 7 the line is below the goal and entered nowhere:
        // a state at each position up to its first floor stop, when reached.
        const int stop = DenseSimulator::first_floor_stop(k, fits_from_, last_);
        end = static_cast<std::uint16_t>(stop);
        if (!reached) return true;
        run = static_cast<std::uint16_t>(stop - dense::counts);
        states += run;
        return proven_offset_ >= 0 || run_pays_onto_grid(k, stop);
    }

    // Whether each stake of line k's run, from position 8 to `stop`, rounds
    // onto the grid point below it.
    bool run_pays_onto_grid(std::int64_t k, int stop) const {
        std::int64_t m = k - dense::paid_before(dense::counts);
        for (int j = dense::counts; j < stop; ++j) {
            const int level = rule::level_at(j);
            if (!pays_onto_grid(grid_->value(m), m, level)) return false;
            m -= dense::stake_at(level);
        }
        return true;
    }

    // From the lowest line up, as on the dense grid: each line gathers its
    // entries from the lines below it, then counts its states. The states
    // counted are the session's, each reached by spins checked, so once
    // they pass the cap the session is refused whatever the lines above
    // hold. No win below the goal enters a line past the last: its balance
    // is within 1.5 units in the last place of its cents (below cents_limit
    // 0.012), so on a grid point at most one above the goal's, entering
    // lines_ at the highest; the lines just past the last are gathered too,
    // and a win entering one hands the session on.
    template <class Poll>
    Forward forward(std::uint64_t cap, Poll& poll) {
        const auto lines = static_cast<std::size_t>(lines_);
        on_grid_.emplace(lines);
        sides_.emplace(lines);
        tail_.emplace(lines);
        ZeroedTable<std::uint16_t> run(lines);
        Early early{};
        (*on_grid_)[0] = 1;
        Balances balances(*grid_, last_);
        std::uint64_t states = 0;
        dense::Ticker ticker(poll);
        for (std::int64_t k = 0; k < lines_; ++k) {
            const auto line = static_cast<std::size_t>(k);
            balances.move_to(k);
            std::uint8_t& grid_entries = (*on_grid_)[line];
            std::uint64_t& side_entries = (*sides_)[line];
            if (!gather(k, balances, early, run, grid_entries, side_entries))
                return Forward::not_laid_out;
            std::uint8_t& wins = early[line % early.size()];
            wins = 0;
            if (grid_entries == 0 && side_entries == 0) continue;
            if (!count_line(k, grid_entries, side_entries, balances, states, wins, run[line],
                            (*tail_)[line]))
                return Forward::not_laid_out;
            if (states > cap) return Forward::too_many;
            ticker.tick(states);
        }
        for (std::int64_t k = lines_; k < lines_ + dense::counts; ++k) {
            balances.move_to(k);
            std::uint8_t grid_entries = 0;
            std::uint64_t side_entries = 0;
            if (!gather(k, balances, early, run, grid_entries, side_entries) || grid_entries != 0 ||
                side_entries != 0)
                return Forward::not_laid_out;
        }
        states_ = states;
        return Forward::counted;
    }

    // Each entered line from past its last entry (or its end) to its first
    // entry, keeping the figures at its first positions as its grid points
    // have them: a balance beside a point pays onto the same grid point
    // (the forward pass checked it), so its figures are the point's, with
    // the change of balance told from its own.
    template <class Poll>
    Figures backward(Poll& poll) {
        BigVector<Figures> base(static_cast<std::size_t>(lines_) * dense::counts);
        const Figures reached_goal =
            dense::end_figures<kinds, SimulatorChain>({Reason::goal, Word::won});
        const Figures at_floor =
            dense::end_figures<kinds, SimulatorChain>({Reason::floor, Word::lost});
        const auto after_win = [&](std::int64_t paid, int level, int count) {
            const Win win = win_of(paid, level);
            if (win.balance >= target_) return std::pair{reached_goal, win.balance};
            if (win.balance < fits_base_) return std::pair{at_floor, win.balance};
            Figures f = base[static_cast<std::size_t>((win.point + count) * dense::counts + count)];
            if (win.offset != 0) f.change += grid_->value(win.point) - win.balance;
            return std::pair{f, win.balance};
        };
        dense::Ticker ticker(poll);
        std::uint64_t solved = 0;
        for (std::int64_t k = lines_ - 1; k >= 0; --k) {
            const std::uint8_t grid_entries = (*on_grid_)[static_cast<std::size_t>(k)];
            const std::uint64_t side_entries = (*sides_)[static_cast<std::size_t>(k)];
            if (grid_entries == 0 && side_entries == 0) continue;
            const int first = DenseSimulator::lowest_entry(grid_entries, side_entries);
            const int end = (*tail_)[static_cast<std::size_t>(k)];
            std::int64_t m = k - dense::paid_before(end);
            Figures after = at_floor;
            for (int j = end - 1; j >= first; --j) {
                const int level = rule::level_at(j), count = rule::count_at(j);
                const std::int64_t paid = m;
                m += dense::stake_at(level);
                const auto [w, won] = after_win(paid, level, count);
                const Figures f = combine(stake_value_[static_cast<std::size_t>(level)],
                                          grid_->value(m), w, won, after, grid_->value(paid));
                if (j < dense::counts) base[static_cast<std::size_t>(k * dense::counts + j)] = f;
                const Stop stop = stop_of(m, level);
                after = stop == Stop::goal ? reached_goal : stop == Stop::floor ? at_floor : f;
            }
            solved += static_cast<std::uint64_t>(end - first);
            ticker.tick(solved);
        }
        return base[0];
    }

    // The thresholds by level from the chain's own stakes and sums; false
    // when the stakes are not the base stake's powers of two in cents, a
    // win's prize is not 18 stakes in cents, a balance the session may
    // reach is beyond what round(x, 2) takes here, or the stakes run out
    // before none fits.
    bool levels(std::int64_t c0) {
        const std::size_t built = chain_.stakes_.size();
        for (std::size_t level = 0; level < built && level < 62; ++level) {
            const Amount& stake = chain_.stakes_.at(static_cast<std::uint8_t>(level));
            std::int64_t cents = 0, prize_cents = 0;
            Amount needed, eighteen, prize;
            if (!wide::cents_of(stake, cents) || cents != (c0 << level) ||
                !add(chain_.floor_, stake, needed) ||
                !dense::plain(needed.as_double(), cents_limit) ||
                !scale(rule::split_return, stake, eighteen) || !round_cents(eighteen, prize) ||
                !wide::cents_of(prize, prize_cents) || prize_cents != rule::split_return * cents ||
                !dense::plain(target_ + prize.as_double(), cents_limit))
                return false;
            fits_from_.push_back(grid_->first_at_least(needed.as_double()));
            stake_value_.push_back(stake.as_double());
            prize_.push_back(prize.as_double());
            if (level == 0) fits_base_ = needed.as_double();
            if (fits_from_.back() >= goal_index_) {
                last_ = static_cast<int>(level);
                proven_offset_ =
                    wide_simulator::proven_offset(target_ + prize.as_double(), stake.as_double());
                return true;
            }
        }
        return false;
    }

    const SimulatorChain& chain_;
    std::optional<dense::Grid> grid_;
    double floor_ = 0, target_ = 0, fits_base_ = 0;
    std::int64_t goal_index_ = 0, lines_ = 0;
    std::uint64_t states_ = 0;
    std::vector<std::int64_t> fits_from_;
    std::vector<double> stake_value_, prize_;
    int last_ = 0;
    // The offsets from a grid point up to which a stake paid from a balance
    // and the cents a win rounds to are proven (see proven_offset); -1: none.
    std::int64_t proven_offset_ = -1;
    std::optional<ZeroedTable<std::uint8_t>> on_grid_;
    std::optional<ZeroedTable<std::uint64_t>> sides_;
    std::optional<ZeroedTable<std::uint16_t>> tail_;
};

}  // namespace tandem::odds
