// The cents solve: the simulator's chains whose base stake is no whole
// number of cents (0.123, 0.1125, 0.225: the simulator does not round its
// stake), and those whose loss limit is above the balance, on a grid of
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
// position back, with every successor solved before. What a state pays into
// decides its figures, so the figures are kept by what is paid into: for
// the positions a win leads to (the base stake's 8) for every head, and for
// the positions of a tie level for the head above only, which is all a tie
// reaches. A forward pass first marks the positions entered and counts the
// states against the cap, before any figure is stored.
//
// What it cannot prove it holds goes to the general solve (not_dense): a
// base stake below a cent, amounts whose rounding errors come near a cent,
// more tie levels than it keeps marks for, a win offset beyond a few units
// in the last place (near a balance of 0), or a grid too large for the cap.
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
        out = {backward(marks, poll), states};
        return DenseOutcome::solved;
    }

private:
    static constexpr int counts = rule::losses_per_doubling;
    static constexpr int most_ties = 4;  // tie levels a head keeps marks for
    static constexpr int side_bits = 6;  // one per offset -3..-1, 1..3
    static_assert(counts <= 8 && side_bits * counts <= 64 && most_ties * counts <= 32);

    // What the forward pass marks at each head: the level-0 positions a win
    // (or the start) enters, on the grid point and beside it; the tie
    // positions from which the head below pays into this one; and the
    // position after the last one walked.
    struct Marks {
        explicit Marks(std::size_t heads)
            : on_grid(heads), beside(heads), pushed(heads), tail(heads) {}
        ZeroedTable<std::uint8_t> on_grid;
        ZeroedTable<std::uint64_t> beside;
        ZeroedTable<std::uint32_t> pushed;
        ZeroedTable<std::uint16_t> tail;
    };

    // Where a win from a state that pays into `paid` cents at `level`
    // leads: the balance as the simulator sums it, its cents, and its offset
    // there in units in the last place.
    struct Win {
        double balance;
        std::int64_t cents;
        std::int64_t offset;
    };

    // ----- the layout -----

    bool lay_out(std::uint64_t cap) {
        const Amount& base = chain_.stakes_.at(0);
        if (!(base.as_double() >= 0.01) || !dense::cents_of(chain_.balance_, origin_)) return false;
        floor_ = chain_.floor_.as_double();
        target_ = chain_.target_.as_double();
        // Every balance a spin is taken from, paid into or won lies within
        // `largest` (a prize that takes it further reaches the goal).
        const double largest = 2 * std::max(std::fabs(floor_), std::fabs(target_)) + 1;
        if (!(largest < plain_magnitude / 4)) return false;
        const double ulp = std::ldexp(1.0, std::ilogb(largest) + 1 - 52);
        // How far round(x, 2) of a balance less a stake may be from the
        // exact cents less the stake's, in cents: the balance's own rounding
        // or its offset after a win (3 units), and the subtraction's.
        error_cents_ = 100 * 8 * ulp;
        grid_ = dense::Grid(origin_, 1);
        goal_index_ = grid_.first_at_least(target_);
        if (!levels()) return false;
        if (!positions()) return false;
        const std::int64_t top = goal_index_ + paid_[counts] + counts * ties_ + 4;
        if (top < 1 || top > static_cast<std::int64_t>(cap) + 4096 || top > dense::largest_grid)
            return false;
        heads_ = top;
        return grid_.lay_out(floor_, std::numeric_limits<std::int64_t>::min() / 4, goal_index_ + 4,
                             cap);
    }

    // By level, from the chain's own stakes and sums: the stake, where it
    // fits, the prize, and the cents a loss pays; up to the first level at
    // which no state fits. False where a level does not hold as above.
    bool levels() {
        const std::size_t built = chain_.stakes_.size();
        for (std::size_t level = 0; level < built; ++level) {
            const Amount& stake = chain_.stakes_.at(static_cast<std::uint8_t>(level));
            Amount needed, eighteen, prize;
            std::int64_t prize_cents = 0;
            if (!add(chain_.floor_, stake, needed) || !dense::plain(needed.as_double()) ||
                !scale(rule::split_return, stake, eighteen) || !round_cents(eighteen, prize) ||
                !dense::cents_of(prize, prize_cents))
                return false;
            const std::int64_t fits = grid_.first_at_least(needed.as_double());
            if (fits >= goal_index_) {
                last_ = static_cast<int>(level);
                return last_ > 0;
            }
            const double y = stake.as_double() * 100;
            const double below = std::floor(y);
            const double margin = error_cents_ + 4 * std::ldexp(1.0, std::ilogb(y) - 52);
            if (!(y < 1e15) || margin > 0.25) return false;
            const bool tie = std::fabs(y - below - 0.5) <= margin;
            const auto shift = static_cast<std::int64_t>(below) + (tie || y - below > 0.5 ? 1 : 0);
            int tie_index = -1;
            if (tie) {
                if (ties_ == most_ties) return false;
                tie_index = ties_++;
            }
            fits_from_.push_back(fits);
            stake_value_.push_back(stake.as_double());
            prize_value_.push_back(prize.as_double());
            prize_cents_.push_back(prize_cents);
            shift_.push_back(shift);
            tie_.push_back(tie_index);
            if (level == 0) fits_base_ = needed.as_double();
            if (!tie && (!pays_as_shifted(static_cast<int>(level), fits) ||
                         !pays_as_shifted(static_cast<int>(level), goal_index_ - 1)))
                return false;
        }
        return false;
    }

    // Whether the grid point `n` at `level` pays its stake into n less the
    // level's shift, by the chain's own arithmetic: a check of the bound
    // above at the ends of the grid.
    bool pays_as_shifted(int level, std::int64_t n) const {
        std::int64_t delta = 0;
        return delta_of(grid_.value(n), n, level, delta) && delta == 0;
    }

    // The cents paid before each position, and a win's rise in heads from
    // each (at least one: a win leads to a head above).
    bool positions() {
        const int end = rule::position_of(last_, 0);
        paid_.assign(static_cast<std::size_t>(std::max(end, counts) + 1), 0);
        for (int j = 0; j < static_cast<int>(paid_.size()) - 1; ++j) {
            const int level = std::min(rule::level_at(j), last_ - 1);
            paid_[static_cast<std::size_t>(j + 1)] =
                paid_[static_cast<std::size_t>(j)] + shift_[static_cast<std::size_t>(level)];
        }
        for (int j = 0; j < end; ++j) {
            const auto level = static_cast<std::size_t>(rule::level_at(j));
            const std::int64_t gain = prize_cents_[level] +
                                      paid_[static_cast<std::size_t>(rule::count_at(j))] -
                                      paid_[static_cast<std::size_t>(j + 1)];
            if (gain < 1) return false;
        }
        return true;
    }

    // ----- one state -----

    // How many cents above the shifted ones `balance` (at grid point `n`,
    // or beside it) pays its stake at `level` into, by the chain's own
    // arithmetic: 0, or 1 at a tie; false for anything else.
    bool delta_of(double balance, std::int64_t n, int level, std::int64_t& delta) const {
        double paid = 0;
        if (!round_to_cents(balance - stake_value_[static_cast<std::size_t>(level)], paid))
            return false;
        const std::int64_t cents = std::llround(paid * 100.0) - origin_;
        delta = cents - (n - shift_[static_cast<std::size_t>(level)]);
        return delta == 0 || (delta == 1 && tie_[static_cast<std::size_t>(level)] >= 0);
    }

    Win win_of(std::int64_t paid, int level) const {
        const auto l = static_cast<std::size_t>(level);
        const double balance = grid_.value(paid) + prize_value_[l];
        const std::int64_t cents = paid + prize_cents_[l];
        const std::int64_t offset =
            std::bit_cast<std::int64_t>(balance) - std::bit_cast<std::int64_t>(grid_.value(cents));
        return {balance, cents, offset};
    }

    bool stops(std::int64_t n, int level) const {
        return n >= goal_index_ || level >= last_ ||
               n < fits_from_[static_cast<std::size_t>(level)];
    }

    static double beside_value(double on_grid, int bit) {
        const std::int64_t offset = bit < 3 ? bit - 3 : bit - 2;
        return std::bit_cast<double>(std::bit_cast<std::int64_t>(on_grid) + offset);
    }

    static unsigned sides_at(std::uint64_t beside, int position) {
        constexpr std::uint64_t mask = (std::uint64_t{1} << side_bits) - 1;
        return static_cast<unsigned>((beside >> (side_bits * position)) & mask);
    }

    // The tie positions marked in `pushed` at `position`, whose tie level has
    // index `tie` (-1: none).
    static bool pushed_at(std::uint32_t pushed, int tie, int position) {
        return tie >= 0 && ((pushed >> (counts * tie + rule::count_at(position))) & 1) != 0;
    }

    // The lowest and highest positions with a mark at head k.
    void marked_range(const Marks& marks, std::size_t k, int& first, int& last) const {
        first = std::numeric_limits<int>::max();
        last = -1;
        const std::uint8_t on_grid = marks.on_grid[k];
        const std::uint64_t beside = marks.beside[k];
        for (int j = 0; j < counts; ++j) {
            if (((on_grid >> j) & 1) != 0 || sides_at(beside, j) != 0) {
                first = std::min(first, j);
                last = j;
            }
        }
        const std::uint32_t pushed = marks.pushed[k];
        if (pushed == 0) return;
        for (std::size_t level = 0; level < tie_.size(); ++level) {
            const int tie = tie_[level];
            if (tie < 0) continue;
            const unsigned bits = (pushed >> (counts * tie)) & 0xffu;
            if (bits == 0) continue;
            const int low = rule::position_of(static_cast<int>(level), std::countr_zero(bits));
            const int high =
                rule::position_of(static_cast<int>(level), 31 - std::countl_zero(bits));
            first = std::min(first, low);
            last = std::max(last, high);
        }
    }

    // ----- forward: the marks and the states -----

    template <class Poll>
    bool forward(Marks& marks, std::uint64_t cap, Poll& poll, std::uint64_t& states) {
        bool fits = true;
        const auto enter = [&](std::int64_t paid, int level, int count) {
            const Win win = win_of(paid, level);
            if (win.balance >= target_) return;
            const std::int64_t head = win.cents + paid_[static_cast<std::size_t>(count)];
            if (head >= heads_) {
                fits = false;
                return;
            }
            const auto h = static_cast<std::size_t>(head);
            if (win.offset == 0) {
                marks.on_grid[h] |= static_cast<std::uint8_t>(1u << count);
            } else if (win.offset >= -3 && win.offset <= 3) {
                marks.beside[h] |=
                    std::uint64_t{1}
                    << (side_bits * count + (win.offset < 0 ? win.offset + 3 : win.offset + 2));
            } else {
                fits = false;
            }
        };
        const auto push = [&](std::int64_t k, int position) {
            if (k + 1 >= heads_) {
                fits = false;
                return;
            }
            const int tie = tie_[static_cast<std::size_t>(rule::level_at(position))];
            marks.pushed[static_cast<std::size_t>(k + 1)] |=
                std::uint32_t{1} << (counts * tie + rule::count_at(position));
        };
        marks.on_grid[0] = 1;
        dense::Ticker ticker(poll);
        for (std::int64_t k = 0; k < heads_; ++k) {
            const auto h = static_cast<std::size_t>(k);
            int first = 0, last_mark = 0;
            marked_range(marks, h, first, last_mark);
            if (last_mark < 0) continue;
            const std::uint8_t on_grid = marks.on_grid[h];
            const std::uint64_t beside = marks.beside[h];
            const std::uint32_t pushed = marks.pushed[h];
            bool reached = false;
            int j = first;
            for (;; ++j) {
                const int level = rule::level_at(j), count = rule::count_at(j);
                const std::int64_t n = k - paid_[static_cast<std::size_t>(j)];
                const int tie = level < last_ ? tie_[static_cast<std::size_t>(level)] : -1;
                if (j < counts && ((on_grid >> j) & 1) != 0) reached = true;
                bool next = false;
                if (reached && !stops(n, level)) {
                    ++states;
                    std::int64_t delta = 0;
                    if (tie >= 0 && !delta_of(grid_.value(n), n, level, delta)) return false;
                    enter(n - shift_[static_cast<std::size_t>(level)] + delta, level, count);
                    if (delta == 0)
                        next = true;
                    else
                        push(k, j);
                }
                if (j < counts) {
                    const unsigned sides = sides_at(beside, j);
                    for (int bit = 0; sides != 0 && bit < side_bits; ++bit) {
                        if (((sides >> bit) & 1) == 0) continue;
                        const double w = beside_value(grid_.value(n), bit);
                        if (w >= target_ || w < fits_base_) continue;
                        ++states;
                        std::int64_t delta = 0;
                        if (tie >= 0 && !delta_of(w, n, 0, delta)) return false;
                        enter(n - shift_[0] + delta, 0, count);
                        if (delta == 0)
                            next = true;
                        else
                            push(k, j);
                    }
                }
                if (pushed_at(pushed, tie, j)) next = true;
                reached = next;
                if (!reached && j >= last_mark) break;
            }
            if (!fits) return false;
            marks.tail[h] = static_cast<std::uint16_t>(j + 1);
            if (states > cap) return true;
            ticker.tick(states);
        }
        return true;
    }

    // ----- backward: the figures -----

    // What a state pays into decides its figures (its balance only shifts
    // its change of balance), so they are kept by that: `spin` at head k and
    // position j is what a spin gives from the grid point there when its
    // stake is paid into head k at j + 1.
    template <class Poll>
    Figures backward(const Marks& marks, Poll& poll) {
        const auto heads = static_cast<std::size_t>(heads_);
        BigVector<Figures> entries(heads * counts);  // by count, then head
        std::array<std::array<Figures, counts>, most_ties> above{}, here{};
        const Figures reached_goal =
            dense::end_figures<kinds, SimulatorChain>({Reason::goal, Word::won});
        const Figures at_floor =
            dense::end_figures<kinds, SimulatorChain>({Reason::floor, Word::lost});
        // The figures of the state a win from `paid` at `level` leads to.
        const auto after_win = [&](std::int64_t paid, int level, int count, double& balance) {
            const Win win = win_of(paid, level);
            balance = win.balance;
            if (win.balance >= target_) return reached_goal;
            if (win.balance < fits_base_) return at_floor;
            std::int64_t delta = 0;
            if (tie_[0] >= 0) delta_of(win.balance, win.cents, 0, delta);
            const std::int64_t head = win.cents + paid_[static_cast<std::size_t>(count)] + delta;
            Figures f =
                entries[static_cast<std::size_t>(count) * heads + static_cast<std::size_t>(head)];
            f.change += grid_.value(win.cents + delta) - win.balance;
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
            after = at_floor;
            for (int j = end - 1; j >= first; --j) {
                const int level = rule::level_at(j), count = rule::count_at(j);
                const auto l = static_cast<std::size_t>(std::min(level, last_ - 1));
                const std::int64_t n = k - paid_[static_cast<std::size_t>(j)];
                const int tie = level < last_ ? tie_[l] : -1;
                const double balance = grid_.value(n);
                Figures spin = at_floor;
                if (j + 1 < end) {
                    const std::int64_t paid = k - paid_[static_cast<std::size_t>(j + 1)];
                    double won = 0;
                    const Figures w = after_win(paid, level, count, won);
                    spin = combine(stake_value_[l], balance, w, won, after, grid_.value(paid));
                    if (j < counts) entries[static_cast<std::size_t>(count) * heads + h] = spin;
                    if (tie >= 0)
                        here[static_cast<std::size_t>(tie)][static_cast<std::size_t>(count)] = spin;
                }
                if (stops(n, level)) {
                    after = n >= goal_index_ ? reached_goal : at_floor;
                    continue;
                }
                std::int64_t delta = 0;
                if (tie >= 0) delta_of(balance, n, level, delta);
                if (delta == 0) {
                    after = spin;
                } else {
                    after = above[static_cast<std::size_t>(tie)][static_cast<std::size_t>(count)];
                    after.change += grid_.value(n + 1) - balance;
                }
            }
            above.swap(here);
            solved += static_cast<std::uint64_t>(end - first);
            ticker.tick(solved);
        }
        return after;
    }

    const SimulatorChain& chain_;
    dense::Grid grid_;  // whole cents, relative to the first balance's
    std::int64_t origin_ = 0, goal_index_ = 0, heads_ = 0;
    double floor_ = 0, target_ = 0, fits_base_ = 0, error_cents_ = 0;
    // By level, below the first at which no state fits (last_):
    std::vector<std::int64_t> fits_from_, prize_cents_, shift_;
    std::vector<double> stake_value_, prize_value_;
    std::vector<int> tie_;  // the tie level's index, or -1
    int ties_ = 0, last_ = 0;
    std::vector<std::int64_t> paid_;  // by position: the cents paid before it
};

}  // namespace tandem::odds
