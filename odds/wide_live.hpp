// The live chain beyond dense::rounded_magnitude, up to the range the
// native arithmetic rounds (cents_limit), in arrays instead of the index.
//
// The live session rounds every amount it makes, so every balance after its
// first stake is the double nearest a whole number of cents, and below
// 2**46 distinct cents are distinct doubles: a state is its cents and its
// position on a line of losses (position j: level rule::level_at(j), count
// rule::count_at(j)). What no longer holds out here is that a paid stake or
// a win lands on the cents a sum of cents gives: the float error of the
// difference or of the win may pass half a cent, so a balance drifts a cent
// off its line now and then, and two lines may then meet. So every
// transition the solve cannot prove is computed with the chain's own
// arithmetic and read back as cents; below exact_magnitude, with stakes
// below exact_stake, it is proven (see transition()).
//
// A line is entered at its start only (a win resets the count), at cents
// that lie on or near the grid of the base stake from the first line's
// entry: index k, and a few cents off it, a bit each in a byte or 16 bits a
// k (see WideLive). A win leads to a line higher up, so a forward pass from
// the lowest line up marks every line entered and counts the states against
// the cap before any figure is stored; a backward pass from the top down
// solves each line from its end to its entry, keeping the figures at its
// entry only.
//
// Two lines meet where they hold equal cents at one position, and from
// there on they are one line. The forward pass finds every such meeting:
// a line that meets an earlier one does so at a position where their drifts
// (cents off the line's own nominal path) differ by their entries' distance,
// so only lines entered within twice the largest drift below it can meet
// it, and a table per position holds the latest lines' states there (see
// held_slots). A state met from two lines is counted once, so the count and
// the cap stay exact, and solved once: the higher line, solved first, keeps
// the figures where the lower one meets it. A session whose drift, entries
// or spins leave what this layout holds goes to the general solve
// (solver.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "../portable/compiler.hpp"
#include "../session_arithmetic/rounding.hpp"
#include "../session_arithmetic/rule.hpp"
#include "big_allocator.hpp"
#include "chain.hpp"
#include "dense_solver.hpp"
#include "live_chain.hpp"
#include "solver.hpp"

namespace tandem::odds {

namespace wide {

// Below this magnitude (2**45) half a unit in the last place is at most
// 2**-9 (0.00195). A balance of whole cents less a stake below exact_stake
// (whose own error is below 2**-17), rounded to a double, is then within
// 0.0040 of its cents; the balance after the stake plus 18 times the stake
// (an error of at most 18 * 2**-17 + 2**-12 for a product below 2**41),
// rounded to a double, within 0.0044. Both below half a cent: round(x, 2)
// gives the cents of the sum of cents.
inline constexpr double exact_magnitude = 35184372088832.0;  // 2**45
inline constexpr double exact_stake = 68719476736.0;         // 2**36

// The states the lines hold at a position, one slot for each cents modulo
// this many. A line that meets an earlier one at a position holds there the
// cents of that line's state; every line processed between them entered
// within twice the largest drift below it, so its state there lies within
// four times that drift, and while that is below the slots no such state
// has taken the slot. A larger drift leaves the session to the general
// solve.
inline constexpr std::int64_t held_slots = 128;

// The cents of `a`, when it is the double of a whole number of them below
// cents_limit. Up here 100 times a double may round a cent away from its
// cents, so the cents on either side are tried too.
inline bool cents_of(const Amount& a, std::int64_t& cents) {
    const double v = a.as_double();
    if (!dense::plain(v, cents_limit)) return false;
    const std::int64_t near = std::llround(v * 100.0);
    for (const std::int64_t c : {near, near - 1, near + 1}) {
        if (dense::cents_value(c) == v) {
            cents = c;
            return true;
        }
    }
    return false;
}

}  // namespace wide

// The layout with `Entries`, a bit for each cents of the lines entered at a
// grid index (see WideLive).
template <class Entries>
class WideLiveOn {
public:
    static constexpr std::size_t kinds = LiveChain::kinds;
    using Figures = odds::Figures<kinds>;

    explicit WideLiveOn(const LiveChain& chain) : chain_(chain) {}

    template <class Poll>
    DenseOutcome solve(std::uint64_t cap, Poll& poll, Solution<kinds>& out) {
        if (!stakes() || !levels()) return DenseOutcome::not_dense;
        const State start = chain_.start();
        std::int64_t start_cents = 0;
        start_on_grid_ = wide::cents_of(chain_.initial_balance_, start_cents);
        if (start_on_grid_) {
            origin_ = start_cents;
        } else {
            first_ = chain_.spin(start);
            if (!wide::cents_of(first_.loss.balance, first_paid_) ||
                !wide::cents_of(first_.win.balance, first_won_))
                return DenseOutcome::not_dense;
            origin_ = first_paid_ + c0_;
        }
        half_ = c0_ > entry_bits ? entry_bits / 2 - 1 : 0;
        if (goal_cents_ <= origin_) return DenseOutcome::not_dense;
        heads_ = index_of(goal_cents_ - 1) + 1;
        // The forward pass writes a page of the entries' table for a state
        // at most, whatever the grid's size: a grid larger than the cap is
        // counted too, and refused as soon as its states pass the cap.
        if (heads_ > dense::largest_grid) return DenseOutcome::not_dense;
        const Forward counted = forward(cap, poll);
        if (counted == Forward::too_many) return DenseOutcome::too_many_states;
        if (counted == Forward::not_laid_out) return DenseOutcome::not_dense;
        return backward(poll, out) ? DenseOutcome::solved : DenseOutcome::not_dense;
    }

private:
    enum class Forward : std::uint8_t { counted, too_many, not_laid_out };

    // The lines entered at a grid index: a bit for each cents from the
    // index's own, less half_, on.
    static constexpr int entry_bits = 8 * sizeof(Entries);

    // A state where a line meets one processed before it, and from where
    // both are one: its figures, once the first line to reach it in the
    // backward pass has solved it.
    struct Junction {
        bool solved = false;
        Figures figures;
    };

    // A spin from a state of whole cents: the cents after the stake is paid
    // and after a win, and their doubles.
    struct Move {
        std::int64_t paid, won;
        double paid_value, won_value;
    };

    // A state of a line: its cents and their double, its spin, and its
    // junction if it is one.
    struct Step {
        double value;
        Move move;
        std::size_t target;  // the figures of the line a win enters, or none: the goal
        Junction* junction;
    };
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    static Amount amount_at(std::int64_t cents) { return Amount::real(dense::cents_value(cents)); }

    // The first cents whose balance is at least x, as the chain compares.
    static std::int64_t first_at_least(const Amount& x) {
        auto c = static_cast<std::int64_t>(std::ceil(x.as_double() * 100.0));
        while (greater_equal(amount_at(c - 1), x)) --c;
        while (!greater_equal(amount_at(c), x)) ++c;
        return c;
    }

    // The stakes in cents, each the base stake's power of two, and the
    // goal's cents.
    bool stakes() {
        if (!wide::cents_of(chain_.stakes_.at(0), c0_) || c0_ <= 0) return false;
        const Amount& target = chain_.target_;
        if (!dense::plain(target.as_double(), cents_limit) ||
            !dense::plain(chain_.floor_.as_double(), cents_limit))
            return false;
        goal_cents_ = first_at_least(target);
        return true;
    }

    // The thresholds by level from the chain's own sums: where the stake
    // fits above the floor, and the last level a state may play.
    bool levels() {
        const std::size_t built = chain_.stakes_.size();
        for (std::size_t level = 0; level < built; ++level) {
            const Amount& stake = chain_.stakes_.at(static_cast<std::uint8_t>(level));
            std::int64_t cents = 0;
            Amount needed, eighteen;
            if (level >= 62 || !wide::cents_of(stake, cents) || cents != (c0_ << level) ||
                !add(chain_.floor_, stake, needed) ||
                !dense::plain(needed.as_double(), cents_limit) ||
                !scale(rule::split_return, stake, eighteen) ||
                !dense::plain(chain_.target_.as_double() + eighteen.as_double(), cents_limit))
                return false;
            fits_from_.push_back(first_at_least(needed));
            stake_cents_.push_back(cents);
            stake_value_.push_back(stake.as_double());
            prize_.push_back(eighteen.as_double());
            proven_below_.push_back(std::fabs(stake.as_double()) < wide::exact_stake
                                        ? exact_cents - rule::split_return * cents
                                        : 0);
            // The stake as shown is the stake: it is whole cents.
            const bool allowed = !less(chain_.split_limit_, stake);
            if (fits_from_.back() >= goal_cents_ || !allowed) {
                last_ = static_cast<int>(level);
                return true;
            }
        }
        return false;
    }

    bool stops(std::int64_t cents, int level) const {
        return level >= last_ || cents < fits_from_[static_cast<std::size_t>(level)] ||
               cents >= goal_cents_;
    }

    // The cents whose double is `v` (a value round(x, 2) gave), looked for
    // beside `expected`. Below 2**46 that double is within 0.39 of a
    // hundredth of its cents, and 100 v as a double within 0.25 more, so a
    // product within 0.35 of `expected` is its cents; else each cents near
    // it is divided out.
    static bool cents_near(double v, std::int64_t expected, std::int64_t& cents) {
        if (std::fabs(v * 100.0 - static_cast<double>(expected)) < 0.35) {
            cents = expected;
            return true;
        }
        for (std::int64_t off : {0, -1, 1, -2, 2, -3, 3}) {
            if (dense::cents_value(expected + off) == v) {
                cents = expected + off;
                return true;
            }
        }
        return false;
    }

    // The cents of the balance paid from the stake of `level`, and of the
    // balance after a win, from `cents` whose double is `value`: proven
    // below wide::exact_magnitude, else the chain's own rounded difference
    // and sum read back (a balance of whole cents is a float, or an int of
    // that value, which sums alike). False when they are not whole cents
    // near the sums of cents.
    bool proven(std::int64_t cents, std::size_t level) const {
        return std::llabs(cents) < proven_below_[level];
    }

    bool transition(std::int64_t cents, double value, int level, Move& move) const {
        const auto l = static_cast<std::size_t>(level);
        const std::int64_t stake = stake_cents_[l];
        if (proven(cents, l)) {
            move.paid = cents - stake;
            move.won = move.paid + rule::split_return * stake;
            move.paid_value = dense::cents_value(move.paid);
            move.won_value = dense::cents_value(move.won);
            return true;
        }
        if (!rounded_near(value - stake_value_[l], cents - stake, move.paid, move.paid_value))
            return false;
        return rounded_near(move.paid_value + prize_[l], move.paid + rule::split_return * stake,
                            move.won, move.won_value);
    }

    // round(x, 2) into `rounded` and its cents, looked for beside
    // `expected` (false when they lie more than 3 cents from it, as
    // cents_near finds them). The bits of x give its cents as
    // round_to_cents reads them, without its division. Most often they are
    // `expected` itself, and the rounded double is then taken from those
    // cents alone: a line's next spin waits on no rounding of this one.
    static bool rounded_near(double x, std::int64_t expected, std::int64_t& cents,
                             double& rounded) {
        const double a = std::fabs(x);
        if (!(a >= 0.004 && a < cents_limit)) {
            if (!round_to_cents(x, rounded)) throw OutOfRange{};
            return cents_near(rounded, expected, cents);
        }
        const auto n = static_cast<std::int64_t>(hundredths(a));
        if (n == expected && x > 0) {
            cents = expected;
            rounded = dense::cents_value(expected);
            return true;
        }
        return other_cents(x < 0 ? -n : n, x, expected, cents, rounded);
    }

    // The rounding's cents `n` of x, other than those expected: kept apart
    // from rounded_near so that its common case stays a branch.
    static bool other_cents(std::int64_t n, double x, std::int64_t expected, std::int64_t& cents,
                            double& rounded) {
        if (std::llabs(n - expected) > 3) return false;
        cents = n;
        rounded = n == 0 ? std::copysign(0.0, x) : dense::cents_value(n);
        return true;
    }

    // The grid index of an entry's cents, and its bit there.
    std::int64_t index_of(std::int64_t cents) const {
        const std::int64_t u = cents - origin_ + half_;
        return u >= 0 ? u / c0_ : -((-u + c0_ - 1) / c0_);
    }
    std::int64_t entry_cents(std::int64_t k, int bit) const {
        return origin_ + k * c0_ + bit - half_;
    }

    // Marks the line a win enters at `cents`; false when it is off the
    // layout.
    bool enter(std::int64_t cents, ZeroedTable<Entries>& entered) const {
        if (cents >= goal_cents_) return true;
        const std::int64_t k = index_of(cents);
        const std::int64_t bit = cents - entry_cents(k, 0);
        if (k < 0 || bit >= entry_bits) return false;
        entered[static_cast<std::size_t>(k)] |= static_cast<Entries>(1u << bit);
        return true;
    }

    // The slot of the state at `cents` and `position` in the table of the
    // states held so far.
    // The slots of one cents modulo held_slots lie together by position,
    // as a line walks them.
    std::int64_t& held_at(std::int64_t cents, int position) {
        return held_[static_cast<std::size_t>(cents & (wide::held_slots - 1)) * positions_ +
                     static_cast<std::size_t>(position)];
    }

    // Holds the states of a line on its nominal cents from `cents` at
    // position `j` to its end, or to position `end`.
    void hold_nominal(std::int64_t cents, int j, int end = std::numeric_limits<int>::max()) {
        for (; j < end && !stops(cents, rule::level_at(j)); ++j) {
            held_at(cents, j) = cents;
            cents -= stake_cents_[static_cast<std::size_t>(rule::level_at(j))];
        }
    }

    // At the first drift, in the line entered at `entry` at position `j`
    // (from position `first`): the states of every line a drifted one may
    // meet from now on (entered within held_slots / 2 below it), each on its
    // nominal cents as no state had drifted, and the line's own before `j`.
    void hold_before(std::int64_t entry, int first, int j) {
        const std::int64_t lowest = std::max(origin_, entry - wide::held_slots / 2);
        if (!start_on_grid_ && lowest == origin_ && entry != origin_) hold_nominal(first_paid_, 1);
        for (std::int64_t cents = lowest; cents < entry; ++cents) {
            const std::int64_t k = index_of(cents);
            const std::int64_t bit = cents - entry_cents(k, 0);
            if (bit < entry_bits && (((*entered_)[static_cast<std::size_t>(k)] >> bit) & 1) != 0)
                hold_nominal(cents, 0);
        }
        hold_nominal(entry - dense::paid_before(first) * c0_, first, j);
    }

    // The walk of count_line while no state has drifted and every spin is
    // proven, on the tables in locals (a write of the entries may alias any
    // member): from position `j` at `cents` to the first position that
    // stops or is not proven, which it gives back (and its cents).
    int walk_proven(std::int64_t k, int bit, int j, std::int64_t& cents, std::uint64_t& states,
                    ZeroedTable<Entries>& entered) const {
        const std::int64_t goal = goal_cents_;
        const int last = last_;
        const std::int64_t* fits = fits_from_.data();
        const std::int64_t* stakes = stake_cents_.data();
        const std::int64_t* below = proven_below_.data();
        Entries* marks = &entered[0];
        const auto mark = static_cast<Entries>(1u << bit);
        std::int64_t c = cents;
        std::uint64_t counted = 0;
        for (;; ++j) {
            const int level = rule::level_at(j);
            if (level >= last || c < fits[level] || c >= goal || std::llabs(c) >= below[level])
                break;
            const std::int64_t stake = stakes[level];
            const std::int64_t paid = c - stake;
            if (paid + rule::split_return * stake < goal)
                marks[k + (rule::split_return - 1) * (std::int64_t{1} << level) -
                      dense::paid_before(j)] |= mark;
            ++counted;
            c = paid;
        }
        cents = c;
        states += counted;
        return j;
    }

    // Counts the states of the line entered at `entry` (grid index `k`, bit
    // `bit`), from position `j` at `cents`, and marks the lines its wins
    // enter. While the line is on its nominal cents and the transition is
    // proven, a win's line is the entry's own bit, the index the stakes
    // paid and won away.
    template <class Poll>
    Forward count_line(std::int64_t k, int bit, int j, std::int64_t cents, std::uint64_t cap,
                       std::uint64_t& states, ZeroedTable<Entries>& entered,
                       dense::Ticker<Poll>& ticker) {
        const std::int64_t entry = entry_cents(k, bit);
        const int first = j;
        if (drift_ == 0) j = walk_proven(k, bit, j, cents, states, entered);
        std::int64_t nominal = entry - dense::paid_before(j) * c0_;
        double value = 0;  // the double of `cents` when known, else 0
        for (;; ++j) {
            const int level = rule::level_at(j);
            if (stops(cents, level)) break;
            const std::int64_t drift = std::llabs(cents - nominal);
            if (drift > drift_) {
                if (drift_ == 0) hold_before(entry, first, j);
                drift_ = drift;
                if (4 * drift_ >= wide::held_slots) return Forward::not_laid_out;
            }
            // While no state has drifted, no two lines hold equal cents at
            // one position, and the states are held from the first drift on.
            if (drift_ != 0) {
                std::int64_t& held = held_at(cents, j);
                if (held == cents) {
                    met_.push_back(junction_key(cents, j));
                    break;
                }
                held = cents;
            }
            const auto l = static_cast<std::size_t>(level);
            const std::int64_t stake = stake_cents_[l];
            std::int64_t paid = 0;
            if (drift == 0 && proven(cents, l)) {
                paid = cents - stake;
                value = 0;  // not needed while the transitions are proven
                if (paid + rule::split_return * stake < goal_cents_) {
                    const std::int64_t up = (rule::split_return - 1) * (std::int64_t{1} << level) -
                                            dense::paid_before(j);
                    entered[static_cast<std::size_t>(k + up)] |= static_cast<Entries>(1u << bit);
                }
            } else {
                Move move{};
                if (value == 0) value = dense::cents_value(cents);
                if (!transition(cents, value, level, move) || move.won <= entry)
                    return Forward::not_laid_out;
                if (move.won != nominal + (rule::split_return - 1) * stake) {
                    if (!enter(move.won, entered)) return Forward::not_laid_out;
                } else if (move.won < goal_cents_) {
                    // A win onto the line's nominal cents enters its entry's bit.
                    const std::int64_t up = (rule::split_return - 1) * (std::int64_t{1} << level) -
                                            dense::paid_before(j);
                    entered[static_cast<std::size_t>(k + up)] |= static_cast<Entries>(1u << bit);
                }
                paid = move.paid;
                value = move.paid_value;
                if (paid != cents - stake || move.won != paid + rule::split_return * stake)
                    off_nominal_ = true;
            }
            ++states;
            cents = paid;
            nominal -= stake;
        }
        if (states > cap) return Forward::too_many;
        ticker.tick(states);
        return Forward::counted;
    }

    template <class Poll>
    Forward forward(std::uint64_t cap, Poll& poll) {
        entered_.emplace(static_cast<std::size_t>(heads_));
        ZeroedTable<Entries>& entered = *entered_;
        const std::size_t positions = static_cast<std::size_t>(rule::position_of(last_ + 1, 0));
        positions_ = positions;
        held_.assign(positions * wide::held_slots, std::numeric_limits<std::int64_t>::min());
        dense::Ticker ticker(poll);
        std::uint64_t states = 0;
        if (start_on_grid_) {
            entered[0] = static_cast<Entries>(1u << half_);
        } else {
            states = 1;
            if (first_won_ <= origin_ || !enter(first_won_, entered)) return Forward::not_laid_out;
            const Forward f = count_line(0, half_, 1, first_paid_, cap, states, entered, ticker);
            if (f != Forward::counted) return f;
        }
        for (std::int64_t k = 0; k < heads_; ++k) {
            const Entries bits = entered[static_cast<std::size_t>(k)];
            for (int bit = 0; bit < entry_bits; ++bit) {
                if (((bits >> bit) & 1) == 0) continue;
                const Forward f =
                    count_line(k, bit, 0, entry_cents(k, bit), cap, states, entered, ticker);
                if (f != Forward::counted) return f;
            }
        }
        states_ = states;
        return Forward::counted;
    }

    // The figures of the state a line stops in, as the chain ends it.
    Figures end_of(std::int64_t cents, int j) const {
        const State s{amount_at(cents), static_cast<std::uint8_t>(rule::level_at(j)),
                      static_cast<std::uint8_t>(rule::count_at(j))};
        End end;
        chain_.stops(s, end);
        return dense::end_figures<kinds, LiveChain>(end);
    }

    static std::uint64_t junction_key(std::int64_t cents, int position) {
        return (static_cast<std::uint64_t>(cents) << 10) ^ static_cast<std::uint64_t>(position);
    }

    // The junctions met in the forward pass, by key, in an open-addressing
    // table of twice as many slots, behind a filter of 16 bits a junction
    // (a bit for each key, hashed) that tells most states that are none so
    // without a look-up.
    struct Slot {
        std::uint64_t key;
        bool used;
        Junction junction;
    };

    static std::uint64_t mix(std::uint64_t key) {
        key ^= key >> 29;
        key *= 0xbf58476d1ce4e5b9u;
        return key ^ (key >> 32);
    }

    void make_junctions() {
        std::size_t slots = 64;
        while (slots < 2 * met_.size()) slots *= 2;
        junctions_.assign(met_.empty() ? 0 : slots, Slot{0, false, {}});
        filter_.assign(met_.empty() ? 0 : slots / 8, 0);
        for (const std::uint64_t key : met_) {
            const std::uint64_t h = mix(key);
            const std::uint64_t bit = h & (filter_.size() * 64 - 1);
            filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
            for (std::size_t i = h & (slots - 1);; i = (i + 1) & (slots - 1)) {
                Slot& slot = junctions_[i];
                if (slot.used && slot.key != key) continue;
                slot.key = key;
                slot.used = true;
                break;
            }
        }
    }

    Junction* junction_at(std::int64_t cents, int position) {
        if (junctions_.empty()) return nullptr;
        const std::uint64_t key = junction_key(cents, position);
        const std::uint64_t h = mix(key);
        const std::uint64_t bit = h & (filter_.size() * 64 - 1);
        if (((filter_[bit / 64] >> (bit % 64)) & 1) == 0) return nullptr;
        const std::size_t mask = junctions_.size() - 1;
        for (std::size_t i = h & mask; junctions_[i].used; i = (i + 1) & mask)
            if (junctions_[i].key == key) return &junctions_[i].junction;
        return nullptr;
    }

    // Solves the line entered at `entry` from `cents` at position `j` back
    // to `j`: to its end, or to the first junction already solved, solving
    // the junctions on the way. False when a win leads to a line not solved
    // yet (lines met from above lead on from a lower entry), which leaves
    // the session to the general solve.
    // The line entered at grid index `k`, bit `bit`, from `cents` at
    // position `j` back to `j`, when every spin of the session stays on its
    // line's nominal cents (no drift, so no junction either): the stakes
    // paid and won are sums of cents, as on the dense grid.
    std::size_t solve_nominal_line(std::int64_t k, int bit, int j, std::int64_t cents,
                                   const BigVector<std::uint32_t>& before,
                                   const BigVector<Figures>& figures, const Figures& reached,
                                   Figures& after) const {
        const int first = j;
        std::int64_t m = cents;
        while (!stops(m, rule::level_at(j)))
            m -= stake_cents_[static_cast<std::size_t>(rule::level_at(j++))];
        after = end_of(m, j);
        double paid_value = dense::cents_value(m);
        for (int i = j - 1; i >= first; --i) {
            const int level = rule::level_at(i);
            const std::int64_t stake = stake_cents_[static_cast<std::size_t>(level)];
            const std::int64_t won = m + rule::split_return * stake;
            m += stake;
            const double value = dense::cents_value(m);
            const Figures& w =
                won >= goal_cents_
                    ? reached
                    : figures[line_at(k + (rule::split_return - 1) * (std::int64_t{1} << level) -
                                          dense::paid_before(i),
                                      bit, before)];
            after = combine(stake_value_[static_cast<std::size_t>(level)], value, w,
                            dense::cents_value(won), after, paid_value);
            paid_value = value;
        }
        return static_cast<std::size_t>(j - first);
    }

    bool solve_line(std::int64_t k, int bit, int j, std::int64_t cents,
                    const BigVector<std::uint32_t>& before, const BigVector<Figures>& figures,
                    const Figures& reached, Figures& after) {
        const std::int64_t entry = entry_cents(k, bit);
        std::int64_t nominal = entry - dense::paid_before(j) * c0_;
        steps_.clear();
        bool ended = false;
        double value = dense::cents_value(cents);
        for (;; ++j) {
            const int level = rule::level_at(j);
            if (stops(cents, level)) break;
            Junction* junction = junction_at(cents, j);
            if (junction != nullptr && junction->solved) {
                after = junction->figures;
                ended = true;
                break;
            }
            Step step{value, {}, none, junction};
            transition(cents, value, level, step.move);
            const std::int64_t won = step.move.won;
            if (won < goal_cents_) {
                if (won <= entry) return false;
                // A win onto the line's nominal cents enters its entry's bit.
                const std::int64_t stake = stake_cents_[static_cast<std::size_t>(level)];
                step.target =
                    won == nominal + (rule::split_return - 1) * stake
                        ? line_at(k + (rule::split_return - 1) * (std::int64_t{1} << level) -
                                      dense::paid_before(j),
                                  bit, before)
                        : ordinal(won, before);
                portable::prefetch(&figures[step.target]);
            }
            steps_.push_back(step);
            cents = step.move.paid;
            value = step.move.paid_value;
            nominal -= stake_cents_[static_cast<std::size_t>(level)];
        }
        if (!ended) after = end_of(cents, j);
        for (std::size_t i = steps_.size(); i-- > 0;) {
            const Step& step = steps_[i];
            const int level = rule::level_at(--j);
            const Move& move = step.move;
            const Figures& w = step.target == none ? reached : figures[step.target];
            after = combine(stake_value_[static_cast<std::size_t>(level)], step.value, w,
                            move.won_value, after, move.paid_value);
            if (step.junction != nullptr) *step.junction = {true, after};
        }
        return true;
    }

    // The place of an entered line's figures: the lines entered below its
    // grid index, and those below its bit there.
    std::size_t line_at(std::int64_t k, int bit, const BigVector<std::uint32_t>& before) const {
        const unsigned lower = (*entered_)[static_cast<std::size_t>(k)] & ((1u << bit) - 1);
        const std::size_t first = before[static_cast<std::size_t>(k)];
        return lower == 0 ? first : first + static_cast<unsigned>(std::popcount(lower));
    }

    std::size_t ordinal(std::int64_t cents, const BigVector<std::uint32_t>& before) const {
        const std::int64_t k = index_of(cents);
        return line_at(k, static_cast<int>(cents - entry_cents(k, 0)), before);
    }

    template <class Poll>
    bool backward(Poll& poll, Solution<kinds>& out) {
        make_junctions();
        const ZeroedTable<Entries>& entered = *entered_;
        BigVector<std::uint32_t> before(static_cast<std::size_t>(heads_));
        std::uint64_t lines = 0;
        for (std::int64_t k = 0; k < heads_; ++k) {
            before[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(lines);
            lines += static_cast<unsigned>(std::popcount(entered[static_cast<std::size_t>(k)]));
        }
        BigVector<Figures> figures(static_cast<std::size_t>(lines));
        const Figures reached = dense::end_figures<kinds, LiveChain>({Reason::goal, Word::won});
        dense::Ticker ticker(poll);
        std::uint64_t solved = 0;
        for (std::int64_t k = heads_ - 1; k >= 0; --k) {
            const Entries bits = entered[static_cast<std::size_t>(k)];
            for (int bit = entry_bits - 1; bit >= 0; --bit) {
                if (((bits >> bit) & 1) == 0) continue;
                const std::int64_t entry = entry_cents(k, bit);
                Figures& at_entry = figures[line_at(k, bit, before)];
                if (!off_nominal_) {
                    solved +=
                        solve_nominal_line(k, bit, 0, entry, before, figures, reached, at_entry);
                    continue;
                }
                if (!solve_line(k, bit, 0, entry, before, figures, reached, at_entry)) return false;
                solved += steps_.size();
            }
            ticker.tick(solved);
        }
        if (start_on_grid_) {
            out = {figures[ordinal(origin_, before)], states_};
            return true;
        }
        Figures at_second;
        if (!off_nominal_)
            solve_nominal_line(0, half_, 1, first_paid_, before, figures, reached, at_second);
        else if (!solve_line(0, half_, 1, first_paid_, before, figures, reached, at_second))
            return false;
        const Figures& w =
            first_won_ >= goal_cents_ ? reached : figures[ordinal(first_won_, before)];
        out = {combine(first_.bet, chain_.initial_balance_.as_double(), w,
                       dense::cents_value(first_won_), at_second, dense::cents_value(first_paid_)),
               states_};
        return true;
    }

    static constexpr std::int64_t exact_cents =
        static_cast<std::int64_t>(wide::exact_magnitude) * 100;

    const LiveChain& chain_;
    std::int64_t c0_ = 0, goal_cents_ = 0, origin_ = 0, half_ = 0, heads_ = 0;
    bool start_on_grid_ = false;
    bool off_nominal_ = false;  // a spin left its line's nominal cents
    Spin first_{};
    std::int64_t first_paid_ = 0, first_won_ = 0;
    std::int64_t drift_ = 0;  // the largest drift met so far, in cents
    std::uint64_t states_ = 0;
    std::vector<std::int64_t> fits_from_, stake_cents_;
    std::vector<double> stake_value_;
    std::vector<double> prize_;               // by level: 18 times the stake
    std::vector<std::int64_t> proven_below_;  // by level: the spin is proven below these cents
    int last_ = 0;
    std::optional<ZeroedTable<Entries>> entered_;
    std::size_t positions_ = 0;
    std::vector<std::int64_t> held_;  // by position, a state's cents in the slot of its cents
    BigVector<Step> steps_;
    BigVector<std::uint64_t> met_;  // the junctions' keys, as the forward pass meets them
    BigVector<Slot> junctions_;
    BigVector<std::uint64_t> filter_;
};

// A byte a grid index where the base stake is at most 8 cents (a bit for
// each cents of it), else 16 bits: the grid point and 7 cents below to 8
// above it. The entries' table is the forward pass's largest, written
// where wins land far up the grid.
class WideLive {
public:
    static constexpr std::size_t kinds = LiveChain::kinds;

    explicit WideLive(const LiveChain& chain) : chain_(chain) {}

    template <class Poll>
    DenseOutcome solve(std::uint64_t cap, Poll& poll, Solution<kinds>& out) {
        std::int64_t c0 = 0;
        if (wide::cents_of(chain_.stakes_.at(0), c0) && c0 > 0 && c0 <= 8)
            return WideLiveOn<std::uint8_t>(chain_).solve(cap, poll, out);
        return WideLiveOn<std::uint16_t>(chain_).solve(cap, poll, out);
    }

private:
    const LiveChain& chain_;
};

}  // namespace tandem::odds
