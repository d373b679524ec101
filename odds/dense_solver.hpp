// The dense solve: the same chains as solver.hpp, for the sessions most
// players ask about, in arrays instead of an index.
//
// When the base stake is a whole number of cents and the amounts stay well
// inside the range where a double holds every cent exactly
// (plain_magnitude), every balance a session reaches after its first spin
// is a whole number of cents, and all of them lie on one grid: the first
// balance plus a multiple of the base stake (every stake is a power of two
// times it, and a win adds 17 or 18 of them). A state is then its grid
// point, its level and its count, and its balance is the double nearest its
// cents, which is what round(x, 2) gives; a sum of two such doubles is
// within a hair of a grid point and rounds back to it. Every boundary test
// becomes a threshold on the grid index, found once per level with the
// chain's own sums and comparisons (first_at_least), so each state is
// decided exactly as a played session decides it.
//
// A line is what the losses from a state at the base stake with count 0 go
// through: position j of line k is level rule::level_at(j), count
// rule::count_at(j), at grid point
// k less the stakes paid before it. A win from any position leads to a line
// higher up (the stakes lost since the line began are fewer than the 17
// stakes a win brings, plus one), so the lines are solved from the top
// down, each from its end back to its start, and only the figures at a
// line's entries are kept. A forward pass first marks which lines are
// entered and where, and counts the distinct states, so that the cap is
// known to hold before the figures' arrays are made.
//
// The simulator's balance after a win is not rounded: paid + round(18 *
// stake) is a sum of two doubles, a few units in the last place away from
// the double of its cents. Such a balance is a state of its own (it may
// stop where the rounded one does not, and its change of balance differs
// by that hair), and it is kept beside its line as an offset of its double
// from the grid point's; it pays its stake into the same rounded balance as
// the grid point, so from there it is the line again.
//
// What this layout cannot hold goes to the general solve (solver.hpp), and
// solve() below says so with not_dense: a base stake of no whole cents (the
// simulator does not round the stake, so a half cent makes two balances
// pay into one, and a third of a cent puts the balances off any grid);
// amounts from plain_magnitude up, where rounding to cents is no longer
// exact on doubles (the live chain, which rounds every amount it makes,
// holds on up to rounded_magnitude); the simulator's loss limit above the
// balance (balances near 0, where a hair is many units in the last place);
// and a grid too large for the cap.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../session_arithmetic/rule.hpp"
#include "big_allocator.hpp"
#include "chain.hpp"
#include "live_chain.hpp"
#include "simulator_chain.hpp"
#include "solver.hpp"

namespace tandem::odds {

enum class DenseOutcome : std::uint8_t { solved, too_many_states, not_dense };

namespace dense {

inline double cents_value(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

inline bool plain(double v, double bound = plain_magnitude) { return std::fabs(v) < bound; }

// The live chain rounds every amount it makes, so it stays on its cents
// further up than plain_magnitude: below 2**44 half a unit in the last place
// is at most 2**-10 (0.00098). A stake paid from a balance, both the doubles
// of their cents, is then within three such halves of the cents of the
// difference, and a win, a balance plus 18 times a stake (that stake's own
// errors times 18, in a binade at least 16 times finer), within about four:
// within 0.0041 of a cent either way, which round(x, 2) gives back as the
// double of that cent. So no two balances round into one, and a line of
// losses meets no other. Every balance the solve meets, the highest win
// included, must lie below it.
inline constexpr double rounded_magnitude = 17592186044416.0;  // 2**44

// The cents of `a`, when it holds a whole number of them below `bound`.
inline bool cents_of(const Amount& a, std::int64_t& cents, double bound = plain_magnitude) {
    const double v = a.as_double();
    if (!plain(v, bound)) return false;
    cents = std::llround(v * 100.0);
    return cents_value(cents) == v;
}

// The largest grid a solve lays out, beside the cap: a few times 2**24
// balances (the figures of 2**24 lines of the live chain are 1.2 GB).
inline constexpr std::int64_t largest_grid = std::int64_t{1} << 26;

// The balances origin + k * step cents, by index k, with their doubles in a
// table over the indices the solve reads most.
class Grid {
public:
    Grid(std::int64_t origin, std::int64_t step) : origin_(origin), step_(step) {}

    double value(std::int64_t k) const {
        const auto i = static_cast<std::uint64_t>(k - low_);
        return i < values_.size() ? values_[i] : cents_value(origin_ + k * step_);
    }

    // The first index whose balance is at least x (x below plain_magnitude):
    // the threshold of `balance >= x`, and of `balance < x` negated.
    std::int64_t first_at_least(double x) const {
        auto k = static_cast<std::int64_t>(
            std::ceil((x * 100.0 - static_cast<double>(origin_)) / static_cast<double>(step_)));
        while (value(k - 1) >= x) --k;
        while (value(k) < x) ++k;
        return k;
    }

    // Lays the grid out from just below `floor` (or from `lowest`, the
    // lowest index a line of losses reaches, when that is higher) up to
    // index `top`, the solve's lines: false when they are more than the cap
    // allows (with a margin) or than largest_grid, which leaves the chain to
    // the general solve.
    bool lay_out(double floor, std::int64_t lowest, std::int64_t top, std::uint64_t cap) {
        const std::int64_t low = std::max(first_at_least(floor) - 2, lowest);
        if (top > static_cast<std::int64_t>(cap) + 4096 || top - low > largest_grid) return false;
        tabulate(low, top + 2);
        return true;
    }

private:
    // Tables the doubles from `low` to `high`, when they are at most
    // `largest_table` (else each is divided out when asked for).
    void tabulate(std::int64_t low, std::int64_t high) {
        values_.clear();
        low_ = low;
        if (high - low >= largest_table) return;
        values_.reserve(static_cast<std::size_t>(high - low + 1));
        for (std::int64_t k = low; k <= high; ++k)
            values_.push_back(cents_value(origin_ + k * step_));
    }

    static constexpr std::int64_t largest_table = std::int64_t{1} << 22;  // 32 MB

    std::int64_t origin_, step_;
    std::int64_t low_ = 0;
    BigVector<double> values_;
};

// How far a balance lies from a grid point's double, in units in the last
// place (the simulator's balance after a win, a hair from its cents), and the
// balance that lies `offset` units from it.
inline std::int64_t ulps_from(double point, double balance) {
    return std::bit_cast<std::int64_t>(balance) - std::bit_cast<std::int64_t>(point);
}
inline double ulps_beside(double point, std::int64_t offset) {
    return std::bit_cast<double>(std::bit_cast<std::int64_t>(point) + offset);
}

// Grid steps paid before position j of a line.
inline std::int64_t paid_before(int j) { return rule::base_stakes_lost_before(j); }

// The grid steps of the stake at `level`.
inline std::int64_t stake_at(int level) { return std::int64_t{1} << level; }

// A state's place in the marks of a line's first positions: one for each
// count of the base stake's level.
inline constexpr int counts = rule::losses_per_doubling;

// The lowest grid index a line that starts at index 0 or above reaches when
// every state from level `last` on stops: its stakes paid through that
// level's first position, and a margin.
inline std::int64_t lowest_reach(int last) {
    constexpr int widest = 40;  // beyond it the floor bounds the grid
    if (last >= widest) return std::numeric_limits<std::int64_t>::min() / 4;
    return -paid_before(rule::position_of(std::max(last, 1), 0)) - rule::losses_per_doubling;
}

// Calls `poll` every 2**16 states.
template <class Poll>
class Ticker {
public:
    explicit Ticker(Poll& poll) : poll_(poll) {}
    void tick(std::uint64_t states) {
        if (states >= next_) {
            next_ = states + (1u << 16);
            poll_();
        }
    }

private:
    Poll& poll_;
    std::uint64_t next_ = 1u << 16;
};

template <std::size_t Kinds, class Chain>
Figures<Kinds> end_figures(const End& end) {
    Figures<Kinds> f;
    Chain::tally(end, f.chance);
    return f;
}

}  // namespace dense

// The live chain: every stake is rounded, and so is every balance after the
// first stake is paid, so only the first state may be off the grid; a win
// resets the count, so the lines are entered at their start only (and the
// first state's line, from an unrounded balance, at its second position).
class DenseLive {
public:
    static constexpr std::size_t kinds = LiveChain::kinds;
    using Figures = odds::Figures<kinds>;

    explicit DenseLive(const LiveChain& chain) : chain_(chain) {}

    // The grid index a win from the first state leads to when that state is
    // off the grid: its line pays its first stake into index -1.
    static constexpr std::int64_t first_win = rule::split_return - 1;

    // Solves a chain whose first state does not stop: on the grid below
    // plain_magnitude, or, for larger amounts, below rounded_magnitude.
    template <class Poll>
    DenseOutcome solve(std::uint64_t cap, Poll& poll, Solution<kinds>& out) {
        return lay_out(cap, poll, [&](const Layout& layout) { solve_lines(layout, poll, out); });
    }

    // The chain's lines of losses for `graph`, each entered at its start
    // (the first state's line too, where the first state stands for its
    // start), from the lowest up: graph.line(k) at each, k its grid index,
    // then graph.win(target) for each of its states in turn, target the
    // index of the line its win enters in that order, or -1 where the win
    // reaches the goal; graph.end() after its last state; before them,
    // graph.reserve(lines, states, goal), goal the grid index from which a
    // balance has reached the goal. The states are those the solve counts,
    // refused beyond the cap as it refuses them.
    template <class Poll, class Graph>
    DenseOutcome lines(std::uint64_t cap, Poll& poll, Graph& graph) {
        return lay_out(cap, poll, [&](const Layout& layout) { lines_of(layout, graph); });
    }

private:
    // What the forward pass finds: which lines are entered (bit 0: at their
    // start, bit 1: at position 1, the first state's), where each ends, and
    // the states.
    struct Layout {
        const dense::Grid& grid;
        const ZeroedTable<std::uint8_t>& entered;
        const ZeroedTable<std::uint16_t>& tail;
        std::int64_t heads, goal_index;
        bool start_on_grid;
        const Spin& first;
        std::uint64_t states;
    };

    // The forward pass, on the grid below plain_magnitude or, for larger
    // amounts, below rounded_magnitude; then `then(layout)`.
    template <class Poll, class Then>
    DenseOutcome lay_out(std::uint64_t cap, Poll& poll, Then then) {
        const DenseOutcome plain = lay_out_below(plain_magnitude, cap, poll, then);
        if (plain != DenseOutcome::not_dense || !chain_.every_state_kept_) return plain;
        fits_from_.clear();
        stake_value_.clear();
        last_ = 0;
        playable_ = -1;
        return lay_out_below(dense::rounded_magnitude, cap, poll, then);
    }

    // The forward pass with every amount below `bound`; beyond
    // plain_magnitude the highest balances a win makes are held below it
    // too.
    template <class Poll, class Then>
    DenseOutcome lay_out_below(double bound, std::uint64_t cap, Poll& poll, Then& then) {
        bound_ = bound;
        const auto cents_of = [bound](const Amount& a, std::int64_t& cents) {
            return dense::cents_of(a, cents, bound);
        };
        std::int64_t c0 = 0;
        if (!cents_of(chain_.stakes_.at(0), c0) || c0 <= 0) return DenseOutcome::not_dense;
        const double floor = chain_.floor_.as_double(), target = chain_.target_.as_double();
        if (!dense::plain(floor, bound) || !dense::plain(target, bound))
            return DenseOutcome::not_dense;

        // The grid's index 0 is the first state's line.
        std::int64_t origin = 0;
        const bool start_on_grid = cents_of(chain_.initial_balance_, origin);
        Spin first{};
        if (!start_on_grid) {
            first = chain_.spin(chain_.start());
            std::int64_t paid = 0, won = 0;
            if (!cents_of(first.loss.balance, paid) || !cents_of(first.win.balance, won) ||
                won != paid + rule::split_return * c0)
                return DenseOutcome::not_dense;
            origin = paid + c0;
        }
        dense::Grid grid(origin, c0);
        const std::int64_t goal_index = grid.first_at_least(target);
        const std::int64_t heads = std::max<std::int64_t>(goal_index, 1);
        if (!levels(c0, grid, goal_index) ||
            !grid.lay_out(floor, dense::lowest_reach(last_), heads, cap))
            return DenseOutcome::not_dense;

        // Forward: which lines are entered, where each ends, and the states.
        ZeroedTable<std::uint8_t> entered(static_cast<std::size_t>(heads));
        ZeroedTable<std::uint16_t> tail(static_cast<std::size_t>(heads));
        std::uint64_t states = 0;
        const auto enter = [&](std::int64_t head) {
            if (head < goal_index) entered[static_cast<std::size_t>(head)] |= 1;
        };
        if (start_on_grid) {
            entered[0] = 1;
        } else {
            states = 1;
            entered[0] = 2;
            enter(first_win);
        }
        dense::Ticker ticker(poll);
        for (std::int64_t k = 0; k < heads; ++k) {
            const std::uint8_t e = entered[static_cast<std::size_t>(k)];
            if (e == 0) continue;
            int j = (e & 1) != 0 ? 0 : 1;
            std::int64_t m = k - dense::paid_before(j);
            for (;; ++j) {
                const int level = rule::level_at(j);
                if (stops(m, level, goal_index)) break;
                const std::int64_t stake = dense::stake_at(level);
                m -= stake;
                enter(m + rule::split_return * stake);
            }
            tail[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(j);
            states += static_cast<std::uint64_t>(j - ((e & 1) != 0 ? 0 : 1));
            if (states > cap) return DenseOutcome::too_many_states;
            ticker.tick(states);
        }
        then(Layout{grid, entered, tail, heads, goal_index, start_on_grid, first, states});
        return DenseOutcome::solved;
    }

    // Backward: each entered line from its end to its entry.
    template <class Poll>
    void solve_lines(const Layout& layout, Poll& poll, Solution<kinds>& out) const {
        const auto& [grid, entered, tail, heads, goal_index, start_on_grid, first, states] = layout;
        dense::Ticker ticker(poll);
        BigVector<Figures> figures(static_cast<std::size_t>(heads));
        const Figures reached = dense::end_figures<kinds, LiveChain>({Reason::goal, Word::won});
        Figures at_second{};  // the first state's line at position 1
        std::uint64_t solved = 0;
        for (std::int64_t k = heads - 1; k >= 0; --k) {
            const std::uint8_t e = entered[static_cast<std::size_t>(k)];
            if (e == 0) continue;
            const int entry = (e & 1) != 0 ? 0 : 1;
            const int t = tail[static_cast<std::size_t>(k)];
            std::int64_t m = k - dense::paid_before(t);
            Figures after = end_at(m, rule::level_at(t), start_on_grid && m == 0);
            const bool first_line = k == 0 && (e & 2) != 0;
            if (first_line && t == 1) at_second = after;
            for (int j = t - 1; j >= entry; --j) {
                const int level = rule::level_at(j);
                const std::int64_t stake = dense::stake_at(level);
                const std::int64_t paid = m;
                m += stake;
                const std::int64_t won = paid + rule::split_return * stake;
                const Figures& w =
                    won >= goal_index ? reached : figures[static_cast<std::size_t>(won)];
                after = combine(stake_value_[static_cast<std::size_t>(level)], grid.value(m), w,
                                grid.value(won), after, grid.value(paid));
                if (first_line && j == 1) at_second = after;
            }
            if ((e & 1) != 0) figures[static_cast<std::size_t>(k)] = after;
            solved += static_cast<std::uint64_t>(t - entry);
            ticker.tick(solved);
        }

        if (start_on_grid) {
            out = {figures[0], states};
        } else {
            const Figures& w = first_win >= goal_index ? reached : figures[first_win];
            out = {combine(first.bet, chain_.initial_balance_.as_double(), w, grid.value(first_win),
                           at_second, grid.value(-1)),
                   states};
        }
    }

    template <class Graph>
    void lines_of(const Layout& layout, Graph& graph) const {
        // The index of each line in the order given, where it is entered.
        const auto heads = static_cast<std::size_t>(layout.heads);
        ZeroedTable<std::uint32_t> index(heads);
        std::uint32_t next = 0;
        for (std::size_t k = 0; k < heads; ++k)
            if (layout.entered[k] != 0) index[k] = next++;
        graph.reserve(next, layout.states, layout.goal_index);
        for (std::size_t k = 0; k < heads; ++k) {
            if (layout.entered[k] == 0) continue;
            // The first state's line from position 1 is, as a line, the
            // same as one from its start: its win at position 0 is the
            // first state's, to first_win.
            graph.line(static_cast<std::int64_t>(k));
            const int t = layout.tail[k];
            std::int64_t paid = static_cast<std::int64_t>(k);
            for (int j = 0; j < t; ++j) {
                const std::int64_t stake = dense::stake_at(rule::level_at(j));
                paid -= stake;
                const std::int64_t won = paid + rule::split_return * stake;
                graph.win(won >= layout.goal_index
                              ? -1
                              : static_cast<std::int64_t>(index[static_cast<std::size_t>(won)]));
            }
            graph.end();
        }
    }

    // The thresholds by level, from the chain's own stakes and sums. False
    // when the stakes are not the base stake's powers of two in cents, or
    // run out before none fits.
    bool levels(std::int64_t c0, const dense::Grid& grid, std::int64_t goal_index) {
        const std::size_t built = chain_.stakes_.size();
        const bool wide = bound_ > plain_magnitude;
        for (std::size_t level = 0; level < built; ++level) {
            const Amount& stake = chain_.stakes_.at(static_cast<std::uint8_t>(level));
            std::int64_t cents = 0;
            Amount needed, eighteen;
            if (!dense::cents_of(stake, cents, bound_) || cents != (c0 << level) ||
                !add(chain_.floor_, stake, needed) || !dense::plain(needed.as_double(), bound_) ||
                !scale(rule::split_return, stake, eighteen) ||
                !dense::plain(eighteen.as_double(), bound_) ||
                (wide && !dense::plain(chain_.target_.as_double() + eighteen.as_double(), bound_)))
                return false;
            fits_from_.push_back(grid.first_at_least(needed.as_double()));
            stake_value_.push_back(stake.as_double());
            // The stake as shown is the stake: it is whole cents.
            const bool allowed = !less(chain_.split_limit_, stake);
            if (!allowed && playable_ < 0) playable_ = static_cast<int>(level);
            if (fits_from_.back() >= goal_index || !allowed) {
                last_ = static_cast<int>(level);
                if (playable_ < 0) playable_ = static_cast<int>(built);
                return true;
            }
        }
        return false;
    }

    // Whether the state at grid index m and `level` stops.
    bool stops(std::int64_t m, int level, std::int64_t goal_index) const {
        return level >= last_ || m < fits_from_[static_cast<std::size_t>(level)] || m >= goal_index;
    }

    // The figures of the end a line of losses stops in, below the goal: at
    // the floor or at the table's limit, worded as the close-out words it.
    Figures end_at(std::int64_t m, int level, bool at_first_balance) const {
        const bool fits = m >= fits_from_[static_cast<std::size_t>(level)];
        const bool allowed = level < playable_;
        End end;
        end.reason = fits ? Reason::table_limit : Reason::floor;
        end.word = !fits && !at_first_balance ? Word::lost
                   : !allowed                 ? Word::table_limit
                                              : Word::tied;
        return dense::end_figures<kinds, LiveChain>(end);
    }

    const LiveChain& chain_;
    double bound_ = plain_magnitude;       // every amount of the solve lies below it
    std::vector<std::int64_t> fits_from_;  // by level: first index where the stake fits
    std::vector<double> stake_value_;
    int last_ = 0;       // levels from here on stop every state
    int playable_ = -1;  // first level above the table's limit
};

// The simulator's chain: the stake is not rounded (so only whole cents are
// dense), the balance after a win is not rounded (the hair beside the
// grid), and the count runs on through a win, so a line is entered at any
// of its first 8 positions.
class DenseSimulator {
public:
    static constexpr std::size_t kinds = SimulatorChain::kinds;
    using Figures = odds::Figures<kinds>;

    explicit DenseSimulator(const SimulatorChain& chain) : chain_(chain) {}

    template <class Poll>
    DenseOutcome solve(std::uint64_t cap, Poll& poll, Solution<kinds>& out) {
        using dense::cents_of;
        std::int64_t c0 = 0, origin = 0;
        if (!cents_of(chain_.stakes_.at(0), c0) || c0 <= 0 || !cents_of(chain_.balance_, origin))
            return DenseOutcome::not_dense;
        floor_ = chain_.floor_.as_double();
        target_ = chain_.target_.as_double();
        if (!(floor_ >= 0) || !dense::plain(floor_) || !dense::plain(target_))
            return DenseOutcome::not_dense;
        dense::Grid grid(origin, c0);
        goal_index_ = grid.first_at_least(target_);
        const std::int64_t lines = goal_index_ + dense::counts;
        if (!levels(c0, grid) || !grid.lay_out(floor_, dense::lowest_reach(last_), lines, cap))
            return DenseOutcome::not_dense;

        // Forward, from the lowest line up: where each line is entered, on
        // its grid points and beside them (see side_bits), where it ends, and
        // the states. A win leads to a line higher up, so once the lines
        // below a line are done its entries are known: it gathers them from
        // the states whose wins lead to it (gather), then counts its own
        // states, the run of losses past its first 8 positions by level
        // rather than state by state (count_line).
        ZeroedTable<std::uint8_t> on_grid(static_cast<std::size_t>(lines));
        ZeroedTable<std::uint64_t> beside(static_cast<std::size_t>(lines));
        ZeroedTable<std::uint16_t> tail(static_cast<std::size_t>(lines));
        ZeroedTable<std::uint16_t> run(static_cast<std::size_t>(lines));
        Early early{};
        on_grid[0] = 1;
        Balances balances(grid, last_);
        std::uint64_t states = 0;
        dense::Ticker ticker(poll);
        for (std::int64_t k = 0; k < lines; ++k) {
            const auto line = static_cast<std::size_t>(k);
            balances.move_to(k);
            if (!gather(k, balances, early, run, on_grid[line], beside[line]))
                return DenseOutcome::not_dense;
            std::uint8_t& wins = early[static_cast<std::size_t>(k) % early.size()];
            wins = 0;
            if (on_grid[line] == 0 && beside[line] == 0) continue;
            states +=
                count_line(k, on_grid[line], beside[line], balances, wins, run[line], tail[line]);
            if (states > cap) return DenseOutcome::too_many_states;
            ticker.tick(states);
        }

        // Backward: each entered line from past its last entry (or its end)
        // to its first entry, keeping the figures at its first 8 positions as
        // its grid points have them.
        BigVector<Figures> base(static_cast<std::size_t>(lines) * dense::counts);
        const Figures reached_goal =
            dense::end_figures<kinds, SimulatorChain>({Reason::goal, Word::won});
        const Figures at_floor =
            dense::end_figures<kinds, SimulatorChain>({Reason::floor, Word::lost});
        const auto after_win = [&](std::int64_t paid, int level, int count) {
            const Win win = win_of(grid, paid, level);
            if (win.balance >= target_) return std::pair{reached_goal, win.balance};
            if (win.balance < fits_base_) return std::pair{at_floor, win.balance};
            Figures f = base[static_cast<std::size_t>((win.point + count) * dense::counts + count)];
            if (win.offset != 0) f.change += grid.value(win.point) - win.balance;
            return std::pair{f, win.balance};
        };
        std::uint64_t solved = 0;
        for (std::int64_t k = lines - 1; k >= 0; --k) {
            const std::uint8_t grid_entries = on_grid[static_cast<std::size_t>(k)];
            const std::uint64_t side_entries = beside[static_cast<std::size_t>(k)];
            if (grid_entries == 0 && side_entries == 0) continue;
            const int first = lowest_entry(grid_entries, side_entries);
            const int end = tail[static_cast<std::size_t>(k)];
            std::int64_t m = k - dense::paid_before(end);
            Figures after = at_floor;
            for (int j = end - 1; j >= first; --j) {
                const int level = rule::level_at(j), count = rule::count_at(j);
                const std::int64_t stake = dense::stake_at(level);
                const std::int64_t paid = m;
                m += stake;
                const auto [w, won] = after_win(paid, level, count);
                const Figures f = combine(stake_value_[static_cast<std::size_t>(level)],
                                          grid.value(m), w, won, after, grid.value(paid));
                if (j < dense::counts) base[static_cast<std::size_t>(k * dense::counts + j)] = f;
                const Stop stop = stop_of(m, level);
                after = stop == Stop::goal ? reached_goal : stop == Stop::floor ? at_floor : f;
            }
            solved += static_cast<std::uint64_t>(end - first);
            ticker.tick(solved);
        }
        out = {base[0], states};
        return DenseOutcome::solved;
    }

private:
    friend class WideSimulator;  // the same layout beyond plain_magnitude
    enum class Stop : std::uint8_t { none, goal, floor };

    // A line's entries at its first positions, one for each count of the
    // base stake: on its grid points a bit each in a byte, beside them
    // side_bits bits each (one per offset -3..-1, 1..3) in 64.
    static constexpr int side_bits = 6;
    static_assert(dense::counts <= 8, "the entries on a line's grid points fill one byte");
    static_assert(side_bits * dense::counts <= 64, "the entries beside them fill 64 bits");

    // The bit of an offset -3..-1, 1..3 among a position's side_bits, and
    // back.
    static int side_bit(std::int64_t offset) {
        return static_cast<int>(offset < 0 ? offset + 3 : offset + 2);
    }
    static std::int64_t side_offset(int bit) { return bit < 3 ? bit - 3 : bit - 2; }

    static unsigned sides_at(std::uint64_t side_entries, int position) {
        constexpr std::uint64_t mask = (std::uint64_t{1} << side_bits) - 1;
        return static_cast<unsigned>((side_entries >> (side_bits * position)) & mask);
    }

    // Where a win from a state that pays into grid index `paid` at `level`
    // leads: the balance as the simulator sums it, its grid point, and its
    // offset there in units in the last place.
    struct Win {
        double balance;
        std::int64_t point;
        std::int64_t offset;
    };

    Win win_of(const dense::Grid& grid, std::int64_t paid, int level) const {
        const double balance = grid.value(paid) + prize_value_[static_cast<std::size_t>(level)];
        const std::int64_t point = paid + rule::split_return * dense::stake_at(level);
        return {balance, point, dense::ulps_from(grid.value(point), balance)};
    }

    // The balance `bit` of an entry beside a grid point stands for.
    static double beside_value(double on_grid, int bit) {
        return dense::ulps_beside(on_grid, side_offset(bit));
    }

    static int highest_entry(std::uint8_t grid_entries, std::uint64_t side_entries) {
        int last = -1;
        for (int j = 0; j < dense::counts; ++j)
            if (((grid_entries >> j) & 1) != 0 || sides_at(side_entries, j) != 0) last = j;
        return last;
    }

    static int lowest_entry(std::uint8_t grid_entries, std::uint64_t side_entries) {
        for (int j = 0; j < dense::counts; ++j)
            if (((grid_entries >> j) & 1) != 0 || sides_at(side_entries, j) != 0) return j;
        return dense::counts;
    }

    Stop stop_of(std::int64_t m, int level) const {
        if (m >= goal_index_) return Stop::goal;
        if (level >= last_ || m < fits_from_[static_cast<std::size_t>(level)]) return Stop::floor;
        return Stop::none;
    }

    // Where the wins that lead to line k come from: a win at count c and
    // `level` (position j = 8 * level + c of a line) lands on grid point
    // k - c, entering line k at position c, and so was paid into point
    // k - c - 18 * 2**level, from the state a stake above it, on the line
    // that began paid_before(j) above that (k - 9 * 2**level - 8 +
    // c * (2**level - 1)).
    static std::int64_t paid_from(std::int64_t k, int level, int count) {
        return k - count - rule::split_return * dense::stake_at(level);
    }

    static std::int64_t source_line(std::int64_t k, int level, int count) {
        return paid_from(k, level, count) + dense::stake_at(level) +
               dense::paid_before(rule::position_of(level, count));
    }

    // The first line a win at `level` can lead to (from line 0, at count 7).
    static std::int64_t first_reached(int level) {
        return -source_line(0, level, dense::counts - 1);
    }

    // The doubles the gathering of line k reads, each a grid point's
    // balance: those of points k - c (c from 0 to 7), where its wins land,
    // and by level those of points k - c - 18 * 2**level, from which they
    // are paid. Each set is kept in a ring of 8 by grid index, so that a
    // line moves it on by one balance (the grid's own, so each is exactly
    // what a state there holds).
    class Balances {
    public:
        Balances(const dense::Grid& grid, int levels)
            : grid_(grid), paid_(static_cast<std::size_t>(levels)) {}

        // Moves on to line k: from k - 1, or to the first line, 0.
        void move_to(std::int64_t k) {
            fill(point_, k, k == 0);
            for (std::size_t level = 0; level < paid_.size(); ++level) {
                const std::int64_t from = first_reached(static_cast<int>(level));
                if (k < from) break;
                fill(paid_[level], paid_from(k, static_cast<int>(level), 0), k == from);
            }
        }

        double point(std::int64_t i) const { return point_[slot(i)]; }
        double paid(int level, std::int64_t i) const {
            return paid_[static_cast<std::size_t>(level)][slot(i)];
        }
        // Whether the balances paid into at `level` are kept at line k.
        bool in_use(int level, std::int64_t k) const {
            return static_cast<std::size_t>(level) < paid_.size() && k >= first_reached(level);
        }

    private:
        using Ring = std::array<double, dense::counts>;
        static std::size_t slot(std::int64_t i) {
            return static_cast<std::size_t>(static_cast<std::uint64_t>(i) % dense::counts);
        }
        // The ring ending at grid point i: all 8 when `whole`, else i alone.
        void fill(Ring& ring, std::int64_t i, bool whole) const {
            for (int c = whole ? dense::counts - 1 : 0; c >= 0; --c)
                ring[slot(i - c)] = grid_.value(i - c);
        }

        const dense::Grid& grid_;
        Ring point_{};
        std::vector<Ring> paid_;
    };

    // By line, modulo 32: which of its first positions win (a bit each).
    using Early = std::array<std::uint8_t, 32>;

    // Whether the state at `level` and `count` of line `from` plays, so that
    // its win enters the line it leads to: from the first positions that win
    // of the lines below (`early`) and the states of their runs (`run`).
    static bool wins_from(std::int64_t from, int level, int count, const Early& early,
                          const ZeroedTable<std::uint16_t>& run) {
        if (from < 0) return false;
        if (level == 0)
            return ((early[static_cast<std::size_t>(from) % early.size()] >> count) & 1) != 0;
        return rule::position_of(level, count) <
               dense::counts + run[static_cast<std::size_t>(from)];
    }

    // Line k's entries, from the wins of the states that lead to it (every
    // state of a line below it is known): those of positions 0 to 7 of line
    // k - 17 (`early`), and those of the runs past position 7 of the lines
    // the higher levels come from (`run`). False when a balance falls
    // outside the layout. No win enters a line past the last: it would land
    // on a grid point a cent or more above the goal's, and its balance,
    // within three halves of a unit in the last place of that cent (below
    // plain_magnitude, 0.00075), is then above the goal.
    bool gather(std::int64_t k, const Balances& balances, const Early& early,
                const ZeroedTable<std::uint16_t>& run, std::uint8_t& grid_entries,
                std::uint64_t& side_entries) const {
        for (int level = 0; balances.in_use(level, k); ++level) {
            for (int count = 0; count < dense::counts; ++count) {
                if (!wins_from(source_line(k, level, count), level, count, early, run)) continue;
                const double balance = balances.paid(level, paid_from(k, level, count)) +
                                       prize_value_[static_cast<std::size_t>(level)];
                if (balance >= target_) continue;
                const std::int64_t offset = dense::ulps_from(balances.point(k - count), balance);
                if (offset == 0) {
                    grid_entries |= static_cast<std::uint8_t>(1u << count);
                } else if (offset >= -3 && offset <= 3) {
                    side_entries |= std::uint64_t{1} << (side_bits * count + side_bit(offset));
                } else {
                    return false;
                }
            }
        }
        return true;
    }

    // The states of line k, entered as `grid_entries` and `side_entries`
    // say: its first 8 positions as the session plays them, its run of
    // losses past them by level. Sets which of those positions win (a bit
    // each), the states of the run, and the position the line ends at.
    std::uint64_t count_line(std::int64_t k, std::uint8_t grid_entries, std::uint64_t side_entries,
                             const Balances& balances, std::uint8_t& wins, std::uint16_t& run,
                             std::uint16_t& end) const {
        const int last_entry = highest_entry(grid_entries, side_entries);
        std::uint64_t states = 0;
        bool reached = false;
        for (int j = 0; j < dense::counts; ++j) {
            const std::int64_t m = k - j;  // at the base stake
            const Stop stop = stop_of(m, 0);
            if (((grid_entries >> j) & 1) != 0) reached = true;
            bool next = false;
            if (reached && stop == Stop::none) {
                ++states;
                wins |= static_cast<std::uint8_t>(1u << j);
            }
            const unsigned sides = sides_at(side_entries, j);
            for (int bit = 0; bit < side_bits; ++bit) {
                if (((sides >> bit) & 1) == 0) continue;
                const double w = beside_value(balances.point(m), bit);
                if (w >= target_ || w < fits_base_) continue;
                ++states;
                wins |= static_cast<std::uint8_t>(1u << j);
                next = true;
            }
            if (stop != Stop::none) reached = false;
            if (stop == Stop::floor && j >= last_entry) {
                end = static_cast<std::uint16_t>(std::max(j, last_entry + 1));
                return states;
            }
            reached = reached || next;
        }
        // Past position 7 the line is below the goal (the lines end 8
        // points above it) and entered nowhere, so it holds a state at each
        // position up to its first floor stop, when it is reached there.
        const int stop = first_floor_stop(k, fits_from_, last_);
        end = static_cast<std::uint16_t>(stop);
        if (!reached) return states;
        run = static_cast<std::uint16_t>(stop - dense::counts);
        return states + run;
    }

    // The first position from 8 on where line k stops at the floor: by
    // level, the first count at which the grid index falls below where the
    // stake fits, m = k - paid_before(8 * level) - count * 2**level.
    static int first_floor_stop(std::int64_t k, const std::vector<std::int64_t>& fits_from,
                                int last) {
        for (int level = 1;; ++level) {
            const int first = rule::position_of(level, 0);
            if (level >= last) return first;
            const std::int64_t above =
                k - dense::paid_before(first) - fits_from[static_cast<std::size_t>(level)];
            if (above < 0) return first;
            const std::int64_t count = above / dense::stake_at(level) + 1;
            if (count < dense::counts) return first + static_cast<int>(count);
        }
    }

    bool levels(std::int64_t c0, const dense::Grid& grid) {
        const std::size_t built = chain_.stakes_.size();
        for (std::size_t level = 0; level < built; ++level) {
            const Amount& stake = chain_.stakes_.at(static_cast<std::uint8_t>(level));
            std::int64_t cents = 0, prize_cents = 0;
            Amount needed, eighteen, prize;
            if (!dense::cents_of(stake, cents) || cents != (c0 << level) ||
                !add(chain_.floor_, stake, needed) || !dense::plain(needed.as_double()) ||
                !scale(rule::split_return, stake, eighteen) || !round_cents(eighteen, prize) ||
                !dense::cents_of(prize, prize_cents) || prize_cents != rule::split_return * cents)
                return false;
            fits_from_.push_back(grid.first_at_least(needed.as_double()));
            stake_value_.push_back(stake.as_double());
            prize_value_.push_back(prize.as_double());
            if (level == 0) fits_base_ = needed.as_double();
            if (fits_from_.back() >= goal_index_) {
                last_ = static_cast<int>(level);
                return true;
            }
        }
        return false;
    }

    const SimulatorChain& chain_;
    double floor_ = 0, target_ = 0, fits_base_ = 0;
    std::int64_t goal_index_ = 0;
    std::vector<std::int64_t> fits_from_;
    std::vector<double> stake_value_, prize_value_;
    int last_ = 0;
};

}  // namespace tandem::odds
