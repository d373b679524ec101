// The cents solve: the simulator's chains whose base stake is no whole
// number of cents (0.123, 0.1125, 0.225, 0.005: the simulator does not round
// its stake), and those whose loss limit is above the balance, on a grid of
// whole cents instead of the general solve's index.
//
// Every balance after a loss is round(x, 2), the double of a whole number
// of cents N, and a balance after a win is paid + round(18 * stake), a sum
// of two such doubles within a few units in the last place of the double of
// its cents (kept beside its grid point as that offset, as the dense solve
// keeps it). A loss at a level whose stake is y cents pays a balance of N
// cents into N - round(y) cents, whatever N, unless y lies within the
// rounding error of the balances (bounded once from the session's largest
// magnitude) of a half cent: there the float's last bits break the tie
// balance by balance, into N - ceil(y) or one cent more, and that level's
// "tie" states are paid with the chain's own arithmetic, state by state.
//
// A state is then (head, position): the position j of a line of losses
// (level rule::level_at(j), count rule::count_at(j)) and its head, its
// cents plus the cents the line pays before position j (ceil(y) at a tie
// level). A loss keeps the head, or at a tie raises it by one (where two
// lines may meet: the states of both heads there pay into one); a win
// raises it by more (checked once for every position), to a level-0
// position. So the heads are solved from the top down, each from its last
// position back, with every successor solved before. A stake below a cent
// is no other case: the smallest base unit taken rounds to a cent (0.005),
// so a loss there pays 1 cent, or at a tie 0 or 1 (the balance keeps its
// cents, its head is raised by one), and a win pays 9 or more. What a state
// pays into decides its figures, so the figures are kept by what is paid
// into: for the positions a win leads to (the base stake's 8) for every
// head, and for the positions of a tie level for the head above only, which
// is all a tie reaches. A forward pass first marks the positions entered
// and counts the states against the cap, before any figure is stored.
//
// What it cannot prove it holds goes to the general solve (not_dense):
// amounts whose rounding errors come near a cent, more tie levels than it
// keeps marks for, a win offset beyond a few units in the last place (near
// a balance of 0), a grid too large for the cap, or one of many more heads
// than states.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../session_arithmetic/rounding.hpp"
#include "../session_arithmetic/rule.hpp"
#include "big_allocator.hpp"
#include "chain.hpp"
#include "dense_solver.hpp"
#include "simulator_chain.hpp"
#include "solver.hpp"

namespace tandem::odds {

class CentsSimulator {
public:
    static constexpr std::size_t kinds = SimulatorChain::kinds;
    using Figures = odds::Figures<kinds>;

    explicit CentsSimulator(const SimulatorChain& chain) : chain_(chain), grid_(0, 1) {}

    template <class Poll>
    DenseOutcome solve(std::uint64_t cap, Poll& poll, Solution<kinds>& out) {
        if (!lay_out(cap)) return DenseOutcome::not_dense;
        Marks marks(static_cast<std::size_t>(heads_));
        std::uint64_t states = 0;
        if (!forward(marks, cap, poll, states)) return DenseOutcome::not_dense;
        if (states > cap) return DenseOutcome::too_many_states;
        // The figures take 8 entries a head, whose states may be few (a
        // large stake on a wide grid): then the general solve's index of the
        // states themselves takes less.
        if (static_cast<std::uint64_t>(heads_) > states / 4 + sparse_heads)
            return DenseOutcome::not_dense;
        out = {backward(marks, poll), states};
        return DenseOutcome::solved;
    }

private:
    static constexpr int counts = rule::losses_per_doubling;
    static constexpr int most_ties = 4;  // tie levels a head keeps marks for
    static constexpr std::uint64_t sparse_heads = std::uint64_t{1} << 18;
    // The offsets in units in the last place kept beside a grid point, and
    // a head's entries: a bit for each offset (0: on the grid point) and count.
    static constexpr int widest_offset = 3;
    static constexpr int offsets = 2 * widest_offset + 1;
    static_assert(offsets <= 8 && offsets * counts <= 64 && most_ties * counts <= 32);

    // A byte of marks, a type of its own: a store through a char could
    // reach any object, and every value held would be read again after it.
    enum class Byte : std::uint8_t {};

    // What the forward pass marks at each head (and one more, where the wins
    // that reach the goal go): the level-0 positions a win (or the start)
    // enters, a bit for each offset, by count (the wins from one position
    // of successive heads enter successive heads); the tie positions from
    // which the head below pays into this one; those at which this head
    // pays into the one above; and the position after the last one walked.
    struct Marks {
        explicit Marks(std::size_t heads)
            : width(heads + 1),
              entered(counts * width),
              pushed(width),
              raised(heads),
              tail(heads) {}

        // The entries of head k, count c at bits offsets * c and up.
        std::uint64_t entries(std::size_t k) const {
            std::uint64_t bits = 0;
            for (std::size_t c = 0; c < counts; ++c)
                bits |= std::uint64_t{static_cast<std::uint8_t>(entered[c * width + k])}
                        << (offsets * c);
            return bits;
        }

        void enter(std::size_t k, int count, std::int64_t offset) {
            Byte& at = entered[static_cast<std::size_t>(count) * width + k];
            at = static_cast<Byte>(static_cast<unsigned>(at) | 1u << (widest_offset + offset));
        }

        std::size_t width;
        ZeroedTable<Byte> entered;
        ZeroedTable<std::uint32_t> pushed;
        ZeroedTable<std::uint32_t> raised;
        ZeroedTable<std::uint16_t> tail;
    };

    // A level that plays, from the chain's own stakes and sums.
    struct Level {
        std::int64_t fits_from, prize_cents, shift;
        double stake, prize;
        int tie;  // the tie level's index, or -1
    };

    // A position of a line as the solve reads it: the cents paid before it;
    // its level's stake, prize and cents paid (at a tie, the larger of the
    // two); the first grid point where it fits; what a win adds to the cents
    // paid to give the head it leads to. The steps past the last level that
    // plays stop every state.
    struct Step {
        std::int64_t paid_before, shift, fits_from, prize_cents, win_head;
        double stake, prize;
        int tie;
        int count;
        bool run;  // past the base stake's positions, no tie: a plain loss
    };

    static std::uint32_t tie_bit(const Step& step) {
        return std::uint32_t{1} << (counts * step.tie + step.count);
    }

    // ----- the layout -----

    bool lay_out(std::uint64_t cap) {
        const Amount& base = chain_.stakes_.at(0);
        if (!(base.as_double() > 0) || !dense::cents_of(chain_.balance_, origin_)) return false;
        floor_ = chain_.floor_.as_double();
        target_ = chain_.target_.as_double();
        // Every balance a spin is taken from, paid into or won lies within
        // largest_ (a prize that takes it further reaches the goal).
        largest_ = 2 * std::max(std::fabs(floor_), std::fabs(target_)) + 1;
        if (!(largest_ < plain_magnitude / 4)) return false;
        const double ulp = std::ldexp(1.0, std::ilogb(largest_) + 1 - 52);
        // How far round(x, 2) of a balance less a stake may be from the
        // exact cents less the stake's, in cents: the balance's own rounding
        // or its offset after a win, and the subtraction's.
        error_cents_ = 100 * (widest_offset + 5) * ulp;
        grid_ = dense::Grid(origin_, 1);
        goal_index_ = grid_.first_at_least(target_);
        if (!levels() || !positions()) return false;
        const std::int64_t top = goal_index_ + steps_[counts].paid_before + counts * ties_ + 4;
        if (top < 1 || top > static_cast<std::int64_t>(cap) + 4096 || top > dense::largest_grid)
            return false;
        heads_ = top;
        return grid_.lay_out(floor_, std::numeric_limits<std::int64_t>::min() / 4, goal_index_ + 4,
                             cap);
    }

    // The levels up to the first at which no state fits; false where one
    // does not hold as above.
    bool levels() {
        const std::size_t built = chain_.stakes_.size();
        for (std::size_t level = 0; level < built; ++level) {
            const Amount& stake = chain_.stakes_.at(static_cast<std::uint8_t>(level));
            Amount needed, eighteen, prize;
            Level out{};
            if (!add(chain_.floor_, stake, needed) || !dense::plain(needed.as_double()) ||
                !scale(rule::split_return, stake, eighteen) || !round_cents(eighteen, prize) ||
                !dense::cents_of(prize, out.prize_cents) ||
                !dense::plain(4 * (prize.as_double() + largest_)))
                return false;
            out.fits_from = grid_.first_at_least(needed.as_double());
            if (out.fits_from >= goal_index_) return !levels_.empty();
            const double y = stake.as_double() * 100;
            const double below = std::floor(y);
            const double margin = error_cents_ + 4 * std::ldexp(1.0, std::ilogb(y) - 52);
            if (!(y < 1e15) || margin > 0.25) return false;
            const bool tie = std::fabs(y - below - 0.5) <= margin;
            out.shift = static_cast<std::int64_t>(below) + (tie || y - below > 0.5 ? 1 : 0);
            out.tie = -1;
            if (tie) {
                if (ties_ == most_ties) return false;
                out.tie = ties_++;
                tie_start_[static_cast<std::size_t>(out.tie)] =
                    rule::position_of(static_cast<int>(level), 0);
            }
            out.stake = stake.as_double();
            out.prize = prize.as_double();
            if (level == 0) fits_base_ = needed.as_double();
            levels_.push_back(out);
            // The bound above, held to the chain's own arithmetic at the
            // ends of the grid.
            if (!tie && (!pays_shifted(out, out.fits_from) || !pays_shifted(out, goal_index_ - 1)))
                return false;
        }
        return false;
    }

    bool pays_shifted(const Level& level, std::int64_t n) const {
        double paid = 0;
        return round_to_cents(grid_.value(n) - level.stake, paid) &&
               paid == grid_.value(n - level.shift);
    }

    // The steps of a line's positions, and a check that a win from each
    // leads to a head above its own.
    bool positions() {
        end_ = rule::position_of(static_cast<int>(levels_.size()), 0);
        std::int64_t paid = 0;
        for (int j = 0; j <= end_ + 1; ++j) {
            const int count = rule::count_at(j);
            if (j >= end_) {
                steps_.push_back({paid, 0, std::numeric_limits<std::int64_t>::max(), 0, 0, 0, 0, -1,
                                  count, false});
                continue;
            }
            const Level& level = levels_[static_cast<std::size_t>(rule::level_at(j))];
            const std::int64_t before_count = levels_[0].shift * count;
            steps_.push_back({paid, level.shift, level.fits_from, level.prize_cents,
                              level.prize_cents + before_count, level.stake, level.prize, level.tie,
                              count, j >= counts && level.tie < 0});
            paid += level.shift;
        }
        for (int j = 0; j < end_; ++j)
            if (steps_[static_cast<std::size_t>(j)].win_head -
                    steps_[static_cast<std::size_t>(j + 1)].paid_before <
                1)
                return false;
        return true;
    }

    // ----- one state -----

    // How many cents above the shifted ones `balance`, at grid point `n` or
    // beside it, pays its stake into at a tie, by the chain's own
    // arithmetic: 0 or 1; false for anything else.
    bool delta_of(double balance, std::int64_t n, const Step& step, std::int64_t& delta) const {
        double paid = 0;
        if (!round_to_cents(balance - step.stake, paid)) return false;
        const std::int64_t shifted = n - step.shift;
        delta = paid == grid_.value(shifted) ? 0 : 1;
        return delta == 0 || paid == grid_.value(shifted + 1);
    }

    bool stops(std::int64_t n, const Step& step) const {
        return n >= goal_index_ || n < step.fits_from;
    }

    // The lowest and highest positions with a mark at head k.
    void marked_range(const Marks& marks, std::size_t k, int& first, int& last) const {
        first = std::numeric_limits<int>::max();
        last = -1;
        const std::uint64_t entered = marks.entries(k);
        if (entered != 0) {
            first = std::countr_zero(entered) / offsets;
            last = (63 - std::countl_zero(entered)) / offsets;
        }
        const std::uint32_t pushed = marks.pushed[k];
        if (pushed == 0) return;
        for (int tie = 0; tie < ties_; ++tie) {
            const unsigned bits = (pushed >> (counts * tie)) & 0xffu;
            if (bits == 0) continue;
            const int base = tie_start_[static_cast<std::size_t>(tie)];
            first = std::min(first, base + std::countr_zero(bits));
            last = std::max(last, base + 31 - std::countl_zero(bits));
        }
    }

    // ----- forward: the marks and the states -----

    template <class Poll>
    bool forward(Marks& marks, std::uint64_t cap, Poll& poll, std::uint64_t& counted) {
        // Counted here, where a store to the marks cannot be taken to reach it.
        std::uint64_t states = 0;
        const auto sink = static_cast<std::uint64_t>(heads_);
        bool fits = true;
        // Marks the state that a win from a state paying into `paid` leads
        // to, unless it reaches the goal: surely so above the goal's cents,
        // as the sum is within a hair of its own.
        const auto enter = [&](std::int64_t paid, const Step& step) {
            const std::int64_t cents = paid + step.prize_cents;
            if (cents > goal_index_) return;
            const double won = grid_.value(paid) + step.prize;
            if (won >= target_) return;
            const std::int64_t offset = dense::ulps_from(grid_.value(cents), won);
            const auto head = static_cast<std::uint64_t>(paid + step.win_head);
            if (offset < -widest_offset || offset > widest_offset || head >= sink) [[unlikely]] {
                fits = false;
                return;
            }
            marks.enter(head, step.count, offset);
        };
        // Marks that a state at head k pays into the head above.
        const auto push = [&](std::int64_t k, const Step& step) {
            if (k + 1 >= heads_) [[unlikely]] {
                fits = false;
                return;
            }
            marks.pushed[static_cast<std::size_t>(k) + 1] |= tie_bit(step);
        };
        marks.enter(0, 0, 0);
        dense::Ticker ticker(poll);
        for (std::int64_t k = 0; k < heads_; ++k) {
            const auto h = static_cast<std::size_t>(k);
            int first = 0, last_mark = 0;
            marked_range(marks, h, first, last_mark);
            if (last_mark < 0) continue;
            const std::uint64_t entered = marks.entries(h);
            const std::uint32_t pushed = marks.pushed[h];
            bool reached = false;
            int j = first;
            for (;; ++j) {
                // A run of the line where every state reached pays its whole
                // stake into the next, until one stops.
                while (reached && steps_[static_cast<std::size_t>(j)].run) {
                    const Step& step = steps_[static_cast<std::size_t>(j)];
                    const std::int64_t n = k - step.paid_before;
                    if (stops(n, step)) {
                        reached = false;
                        break;
                    }
                    ++states;
                    enter(n - step.shift, step);
                    ++j;
                }
                const Step& step = steps_[static_cast<std::size_t>(j)];
                const std::int64_t n = k - step.paid_before;
                bool next = false;
                if (j < counts) {
                    reached |= ((entered >> (offsets * j + widest_offset)) & 1) != 0;
                    // Beside the grid point: the other offsets' bits.
                    auto sides =
                        static_cast<unsigned>((entered >> (offsets * j)) & ((1u << offsets) - 1)) &
                        ~(1u << widest_offset);
                    while (sides != 0) {
                        const int bit = std::countr_zero(sides);
                        sides &= sides - 1;
                        const double w = dense::ulps_beside(grid_.value(n), bit - widest_offset);
                        if (w >= target_ || w < fits_base_) continue;
                        ++states;
                        std::int64_t delta = 0;
                        if (step.tie >= 0 && !delta_of(w, n, step, delta)) return false;
                        enter(n - step.shift + delta, step);
                        if (delta == 0)
                            next = true;
                        else
                            push(k, step);
                    }
                }
                if (reached && !stops(n, step)) {
                    ++states;
                    std::int64_t delta = 0;
                    if (step.tie >= 0 && !delta_of(grid_.value(n), n, step, delta)) return false;
                    enter(n - step.shift + delta, step);
                    if (delta == 0) {
                        next = true;
                    } else {
                        push(k, step);
                        marks.raised[h] |= tie_bit(step);
                    }
                }
                if (step.tie >= 0 && (pushed & tie_bit(step)) != 0) next = true;
                reached = next;
                if (!reached && j >= last_mark) break;
            }
            if (!fits) return false;
            marks.tail[h] = static_cast<std::uint16_t>(j + 1);
            if (states > cap) {
                counted = states;
                return true;
            }
            ticker.tick(states);
        }
        counted = states;
        return true;
    }

    // ----- backward: the figures -----

    // The figures kept for the wins, in 32 bytes: a session ends at the
    // goal or else at the floor, so the chance of the one gives the other.
    struct Entry {
        Entry() = default;
        explicit Entry(const Figures& f)
            : goal(f.chance[0]), rounds(f.rounds), staked(f.staked), change(f.change) {}
        Figures figures() const { return {{goal, 1 - goal}, rounds, staked, change}; }
        double goal = 0, rounds = 0, staked = 0, change = 0;
    };
    static_assert(kinds == 2);

    // What a state pays into decides its figures (its balance only shifts
    // its change of balance), so they are kept by that: the `spin` of head k
    // at position j is what a spin from its grid point gives when its stake
    // is paid into head k at j + 1. Those of the level-0 positions are kept
    // for every head, for the wins; those of the tie positions for the head
    // above only, for the head below that pays into it.
    template <class Poll>
    Figures backward(const Marks& marks, Poll& poll) {
        const auto heads = static_cast<std::size_t>(heads_);
        BigVector<Entry> entries(heads * counts);  // by count, then head
        // The tie positions' spins of this head and of the one above.
        std::array<std::array<std::array<Figures, counts>, most_ties>, 2> ties{};
        std::size_t here = 0;
        const Figures reached_goal =
            dense::end_figures<kinds, SimulatorChain>({Reason::goal, Word::won});
        const Figures at_floor =
            dense::end_figures<kinds, SimulatorChain>({Reason::floor, Word::lost});
        const Step& base = steps_[0];
        // The figures of the state a win from `paid` leads to, and its balance.
        const auto after_win = [&](std::int64_t paid, double paid_value, const Step& step,
                                   double& won) {
            won = paid_value + step.prize;
            if (won >= target_) return reached_goal;
            if (won < fits_base_) return at_floor;
            std::int64_t cents = paid + step.prize_cents;
            std::int64_t head = paid + step.win_head;
            if (base.tie >= 0) {
                std::int64_t delta = 0;
                delta_of(won, cents, base, delta);
                cents += delta;
                head += delta;
            }
            Figures f = entries[static_cast<std::size_t>(step.count) * heads +
                                static_cast<std::size_t>(head)]
                            .figures();
            f.change += grid_.value(cents) - won;
            return f;
        };
        dense::Ticker ticker(poll);
        std::uint64_t solved = 0;
        Figures after = at_floor;
        for (std::int64_t k = heads_ - 1; k >= 0; --k) {
            const auto h = static_cast<std::size_t>(k);
            int first = 0, last_mark = 0;
            marked_range(marks, h, first, last_mark);
            if (last_mark < 0) continue;
            const int end = marks.tail[h];
            const std::uint32_t raised = marks.raised[h];
            after = at_floor;
            double paid_value = grid_.value(k - steps_[static_cast<std::size_t>(end)].paid_before);
            for (int j = end - 1; j >= first; --j) {
                const Step& step = steps_[static_cast<std::size_t>(j)];
                const std::int64_t n = k - step.paid_before;
                const double balance = grid_.value(n);
                Figures spin = at_floor;
                if (j + 1 < end) {
                    const std::int64_t paid = n - step.shift;
                    double won = 0;
                    const Figures w = after_win(paid, paid_value, step, won);
                    spin = combine(step.stake, balance, w, won, after, paid_value);
                    if (j < counts) entries[static_cast<std::size_t>(j) * heads + h] = Entry(spin);
                    if (step.tie >= 0)
                        ties[here][static_cast<std::size_t>(step.tie)]
                            [static_cast<std::size_t>(step.count)] = spin;
                }
                paid_value = balance;
                if (stops(n, step)) {
                    after = n >= goal_index_ ? reached_goal : at_floor;
                } else if (step.tie < 0 || (raised & tie_bit(step)) == 0) {
                    after = spin;
                } else {
                    after = ties[1 - here][static_cast<std::size_t>(step.tie)]
                                [static_cast<std::size_t>(step.count)];
                    after.change += grid_.value(n + 1) - balance;
                }
            }
            here = 1 - here;
            solved += static_cast<std::uint64_t>(end - first);
            ticker.tick(solved);
        }
        return after;
    }

    const SimulatorChain& chain_;
    dense::Grid grid_;  // whole cents, relative to the first balance's
    std::int64_t origin_ = 0, goal_index_ = 0, heads_ = 0;
    double floor_ = 0, target_ = 0, fits_base_ = 0, largest_ = 0, error_cents_ = 0;
    std::vector<Level> levels_;
    std::vector<Step> steps_;  // by position
    int ties_ = 0, end_ = 0;
    std::array<int, most_ties> tie_start_{};  // the first position of each tie level
};

}  // namespace tandem::odds
