// The general solve of a session chain: one memoised pass over its states,
// for every chain the dense solve (dense_solver.hpp) and the live chain's
// wide one (wide_live.hpp), which run first, cannot lay out on their grids.
//
// The states form an acyclic graph: a loss keeps the balance plus the stakes
// still to come while the count grows, and a win raises the balance. So every
// state's figures follow from those of the two states a spin leads to, each
// solved once, with no linear system. The states that a spin may enter from
// more than one place (the chain says which: those a win leads to, at the
// least) are kept, with their figures, in an index; from each of them the
// losses run in a deterministic line of states until the next such state or
// an end, solved on the way back and then forgotten. The search is depth
// first with its own stack, so a long session needs no deep recursion, and a
// state met again while it is still being solved (which the rules never
// allow) is reported, not looped.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "../portable/compiler.hpp"
#include "big_allocator.hpp"
#include "chain.hpp"
#include "entry_index.hpp"
#include "paged_vector.hpp"

namespace tandem::odds {

// The chance of a win: a split covers 2 of the 37 pockets.
inline constexpr double win_chance = 2.0 / 37.0;

// Every figure of a session from a state on: the probability of each kind
// of end the chain tells apart (its `ends`), and the expected rounds, total
// stake and change of balance.
template <std::size_t Kinds>
struct Figures {
    std::array<double, Kinds> chance{};
    double rounds = 0, staked = 0, change = 0;
};

template <std::size_t Kinds>
struct Solution {
    Figures<Kinds> figures;
    std::uint64_t states = 0;  // states a spin was taken from
};

struct TooManyStates : SolveFailure {};
struct StatesRepeat : SolveFailure {};

// The figures of a state from those after a win and after a loss.
template <std::size_t Kinds>
Figures<Kinds> combine(double bet, double balance, const Figures<Kinds>& w, double won_balance,
                       const Figures<Kinds>& l, double lost_balance) {
    const double p = win_chance, q = 1 - win_chance;
    Figures<Kinds> f;
    for (std::size_t k = 0; k < Kinds; ++k) f.chance[k] = p * w.chance[k] + q * l.chance[k];
    f.rounds = 1 + p * w.rounds + q * l.rounds;
    f.staked = bet + p * w.staked + q * l.staked;
    f.change = p * (w.change + (won_balance - balance)) + q * (l.change + (lost_balance - balance));
    return f;
}

template <std::size_t Kinds>
Figures<Kinds> combine(const Amount& bet, double balance, const Figures<Kinds>& w,
                       double won_balance, const Figures<Kinds>& l, double lost_balance) {
    return combine(bet.as_double(), balance, w, won_balance, l, lost_balance);
}

template <class Chain>
class Solver {
public:
    using Figures = odds::Figures<Chain::kinds>;
    using Solution = odds::Solution<Chain::kinds>;

    // `poll` is called every few thousand states and may throw to stop.
    Solver(const Chain& chain, std::uint64_t cap, std::function<void()> poll)
        : chain_(chain), cap_(cap), poll_(std::move(poll)), index_(cap) {}

    Solution solve() {
        const State start = chain_.start();
        End end;
        if (chain_.stops(start, end)) return {figures_of(end), 0};
        const std::uint32_t first = node_of(start);
        open(first);
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            if (frame.next < frame.end) {
                const std::uint32_t child = line_[frame.next++].node;
                if (child == terminal) continue;
                if (nodes_[child].status == Status::done) continue;
                if (nodes_[child].status == Status::open) throw StatesRepeat{};
                open(child);  // may move frames_
                continue;
            }
            const Frame done = frame;
            frames_.pop_back();
            close(done);
        }
        return {figures_[nodes_[first].figures], states_};
    }

private:
    static constexpr std::uint32_t terminal = std::numeric_limits<std::uint32_t>::max();
    // fresh: kept with its group, not yet met; met: a spin leads to it.
    enum class Status : std::uint8_t { fresh, met, open, done };

    // A kept state in 16 bytes: the balance's int or the bits of its float
    // (given back as they were), its status, and once it is met the place
    // of its figures, which only the states met have.
    struct Node {
        std::uint64_t bits;
        std::uint32_t figures;
        bool is_int;
        std::uint8_t level, count;
        Status status;

        static Node of(const State& s) {
            const Amount& a = s.balance;
            return {a.is_int ? static_cast<std::uint64_t>(a.i) : std::bit_cast<std::uint64_t>(a.d),
                    0,
                    a.is_int,
                    s.level,
                    s.count,
                    Status::fresh};
        }
        State state() const {
            const Amount balance = is_int ? Amount::integer(static_cast<std::int64_t>(bits))
                                          : Amount::real(std::bit_cast<double>(bits));
            return {balance, level, count};
        }
    };
    static_assert(sizeof(Node) == 16);

    // A successor in a line: its node, or `terminal`, and its figures'
    // place, so that the line is solved without a look at the nodes.
    struct Link {
        std::uint32_t node, figures;
    };

    // A state being solved, and where its line's successors are in `line_`.
    struct Frame {
        std::uint32_t node, begin, next, end;
    };

    // The node of `s`, made with those of its group when new.
    std::uint32_t node_of(const State& s) {
        const Group group = Chain::group_of(s);
        const auto next_id = static_cast<std::uint32_t>(nodes_.size());
        bool added = false;
        const std::uint32_t first = index_.find_or_add(s, group.key, next_id, added);
        if (added) {
            for (std::uint8_t member = 0; member < group.size; ++member) {
                State t = s;
                t.count = static_cast<std::uint8_t>(s.count - group.member + member);
                nodes_.push_back(Node::of(t));
            }
        }
        const std::uint32_t node = first + group.member;
        // Every state met is solved in the end, so more met than the cap
        // means more states than the cap; this bounds the memory (a group
        // keeps at most 8 states per state met) before the time.
        if (nodes_[node].status == Status::fresh) {
            if (++met_ > cap_) throw TooManyStates{};
            nodes_[node].status = Status::met;
            nodes_[node].figures = static_cast<std::uint32_t>(figures_.size());
            figures_.push_back({});
        }
        return node;
    }

    // The state a spin leads to, as the line records it: `terminal` for an
    // end, else its node and the place of its figures.
    Link successor(const State& s) {
        End end;
        if (chain_.stops(s, end)) return {terminal, 0};
        const std::uint32_t node = node_of(s);
        return {node, nodes_[node].figures};
    }

    void count_state() {
        if (++states_ > cap_) throw TooManyStates{};
        if ((states_ & 4095) == 0) poll_();
    }

    // Walks the line of losses from `node` and records, for each of its
    // states, the state after a win, then where the line ends: at an end or
    // at another node.
    void open(std::uint32_t node) {
        nodes_[node].status = Status::open;
        const auto begin = static_cast<std::uint32_t>(line_.size());
        State s = nodes_[node].state();
        for (;;) {
            count_state();
            const Spin spin = chain_.spin(s);
            index_.prefetch(spin.win, Chain::group_of(spin.win).key);
            if (chain_.is_entry(spin.loss))
                index_.prefetch(spin.loss, Chain::group_of(spin.loss).key);
            line_.push_back(successor(spin.win));
            End end;
            if (chain_.stops(spin.loss, end)) {
                line_.push_back({terminal, 0});
                break;
            }
            if (chain_.is_entry(spin.loss)) {
                line_.push_back(successor(spin.loss));
                break;
            }
            s = spin.loss;
        }
        frames_.push_back({node, begin, begin, static_cast<std::uint32_t>(line_.size())});
    }

    static Figures figures_of(const End& end) {
        Figures f;
        Chain::tally(end, f.chance);
        return f;
    }

    // The figures of a state the line leads to: its end's or its node's.
    Figures figures_after(const State& s, const Link& recorded) const {
        if (recorded.node != terminal) return figures_[recorded.figures];
        End end;
        chain_.stops(s, end);
        return figures_of(end);
    }

    // Walks the line again (the same arithmetic gives the same states) and
    // solves it from its end back to its node.
    void close(const Frame& frame) {
        for (std::uint32_t i = frame.begin; i < frame.end; ++i)
            if (line_[i].node != terminal) portable::prefetch(&figures_[line_[i].figures]);
        steps_.clear();
        State s = nodes_[frame.node].state();
        for (std::uint32_t i = frame.begin;; ++i) {
            const Spin spin = chain_.spin(s);
            steps_.push_back({s, spin});
            if (i + 2 == frame.end) break;
            s = spin.loss;
        }
        Figures after_loss = figures_after(steps_.back().spin.loss, line_[frame.end - 1]);
        for (std::size_t k = steps_.size(); k-- > 0;) {
            const Step& step = steps_[k];
            const Figures after_win = figures_after(step.spin.win, line_[frame.begin + k]);
            after_loss = combine(step.spin.bet, step.state.balance.as_double(), after_win,
                                 step.spin.win.balance.as_double(), after_loss,
                                 step.spin.loss.balance.as_double());
        }
        figures_[nodes_[frame.node].figures] = after_loss;
        nodes_[frame.node].status = Status::done;
        line_.resize(frame.begin);
    }

    struct Step {
        State state;
        Spin spin;
    };

    const Chain& chain_;
    std::uint64_t cap_;
    std::function<void()> poll_;
    std::uint64_t states_ = 0;
    std::uint64_t met_ = 0;
    EntryIndex index_;
    BigVector<Node> nodes_;
    PagedVector<Figures> figures_;
    BigVector<Frame> frames_;
    BigVector<Link> line_;
    BigVector<Step> steps_;
};

}  // namespace tandem::odds
