// The length of a session: for chances p, the fewest rounds n within which
// the session has ended with chance at least p, from the chain's own states
// and arithmetic: read off the dense solve's forward pass where it holds
// the session, else walked through the chain's public interface (start,
// stops, spin, is_entry, group_of).
//
// The chain is laid out as lines, as the solves walk it: from each entry
// state the losses run in a deterministic line until an end or the next
// entry, and a win from position j of a line (after j losses in it) leads,
// j + 1 rounds after the line was entered, to an entry or an end. The lines
// form an acyclic graph whose edges carry a chance (p q^j for a win, q^t
// for the line's last loss) and a number of rounds. The distribution of
// the session's length is then the mass that enters each line at each
// round, pushed forward along the edges: the mass ending at round n is the
// chance that the session lasts exactly n rounds.
//
// On a dense layout's grid the mass is pushed a round at a time, and each
// stake level's wins into a line are one running sum (GridPush). Elsewhere
// (and on a grid whose lines do not stop by a threshold) it is pushed along
// the edges a block of rounds at a time (LengthPush): every line keeps a
// window of the rounds before the block, as many as its longest edge
// reaches, and of the block, and the lines are taken in the graph's order,
// so that the mass a line receives within the block from a line before it
// is there when its turn comes. As every edge's chance is q to the power of
// its rounds (times p / q for a win), the masses are kept scaled by the
// rounds' chance, and a line then sums what its edges bring, one add of the
// source's window a round and edge, in registers. The push stops at the
// first block whose end has ended the session with every chance asked for;
// the chance 1 is the longest path through the graph, counted in whole
// rounds, with no sum at all.
//
// The cost is the states times the rounds pushed (the quantile at the
// largest chance below 1) along the edges, or the lines times the levels
// and the rounds on the grid, and the memory the edges plus the windows,
// or the ring of rounds on the grid.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "big_allocator.hpp"
#include "chain.hpp"
#include "dense_solver.hpp"
#include "live_chain.hpp"
#include "solver.hpp"

namespace tandem::odds {

// How far above p the computed chance of having ended must be before n is
// taken as the length at p: the sums that give it round, by far less than
// this in any session the cap allows, so a length is never shorter than the
// true one because of them. A p within it of 1 gets the longest session.
inline constexpr double length_allowance = 1e-9;

// The graph of a chain's lines: its entries as nodes, each with its edges.
class LineGraph {
public:
    static constexpr std::uint32_t ended = std::numeric_limits<std::uint32_t>::max();

    // An edge's chance follows from its rounds: (35/37)^rounds for the
    // losses of a line, times (2/37) / (35/37) for one that ends in a win.
    struct Edge {
        std::uint32_t target;  // a node, or `ended`
        std::uint32_t rounds;  // from the line's entry
        bool win;
    };

    template <class Chain, class Poll>
    LineGraph(const Chain& chain, std::uint64_t cap, Poll& poll) {
        const State first = chain.start();
        BigVector<std::uint32_t> pending{add_node(first)};
        index_.add(Index::key_of<Chain>(first), 0);
        while (!pending.empty()) {
            const std::uint32_t node = pending.back();
            pending.pop_back();
            spans_[node].first = static_cast<std::uint32_t>(edges_.size());
            walk_line(chain, node, cap, poll, pending);
            spans_[node].second = static_cast<std::uint32_t>(edges_.size());
        }
        order_nodes();
    }

    // An empty graph, for lay_out.
    LineGraph() = default;

    // The lines of the live chain `dense` lays out, taken from its layout:
    // the same lines, edges and order as the chain's own states give, with
    // no index and no sums. Anything but `solved` leaves the graph empty.
    template <class Poll>
    DenseOutcome lay_out(DenseLive& dense, std::uint64_t cap, Poll& poll) {
        FromLines from{*this};
        const DenseOutcome outcome = dense.lines(cap, poll, from);
        if (outcome != DenseOutcome::solved) return outcome;
        order_.reserve(nodes());
        for (std::uint32_t node = 0; node < nodes(); ++node) order_.push_back(node);
        return outcome;
    }

    std::size_t nodes() const { return spans_.size(); }
    std::uint64_t states() const { return states_; }
    // The nodes, each after every node with an edge to it.
    const BigVector<std::uint32_t>& order() const { return order_; }
    const Edge* begin(std::uint32_t node) const { return edges_.data() + spans_[node].first; }
    const Edge* end(std::uint32_t node) const { return edges_.data() + spans_[node].second; }
    std::uint32_t longest_edge() const { return longest_edge_; }

    // Where the graph is a dense layout's: each node's grid index (a line
    // at index k, its t states at positions 0 to t - 1, wins from position
    // j to the line at index k - paid_before(j + 1) + 18 stake(j), at the
    // goal from index goal() up), else empty.
    const BigVector<std::uint32_t>& grid() const { return grid_; }
    std::int64_t goal() const { return goal_; }

    // Gives the edges' memory back, once they are read in another form:
    // every node is left with none; the nodes, their order and the longest
    // edge stay.
    void drop_edges() {
        BigVector<Edge>().swap(edges_);
        std::fill(spans_.begin(), spans_.end(), std::pair<std::uint32_t, std::uint32_t>{0, 0});
    }

private:
    // The entries met so far, by balance (by value: an int and a float of
    // one balance are one state, and so are 0.0 and -0.0) and the chain's
    // group key: an open-addressing table of ids.
    class Index {
    public:
        static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

        Index() : slots_(1024) {}

        template <class Chain>
        static std::pair<std::uint64_t, std::uint16_t> key_of(const State& s) {
            return {std::bit_cast<std::uint64_t>(s.balance.as_double() + 0.0),
                    Chain::group_of(s).key};
        }

        std::uint32_t find(const std::pair<std::uint64_t, std::uint16_t>& key) const {
            for (std::size_t i = hash(key) & mask();; i = (i + 1) & mask()) {
                const Slot& slot = slots_[i];
                if (slot.id == none) return none;
                if (slot.bits == key.first && slot.group == key.second) return slot.id;
            }
        }

        void add(const std::pair<std::uint64_t, std::uint16_t>& key, std::uint32_t id) {
            if (2 * (used_ + 1) > slots_.size()) grow();
            place({key.first, id, key.second});
            ++used_;
        }

    private:
        struct Slot {
            std::uint64_t bits = 0;
            std::uint32_t id = none;
            std::uint16_t group = 0;
        };

        static std::size_t hash(const std::pair<std::uint64_t, std::uint16_t>& key) {
            std::uint64_t x = key.first ^ (std::uint64_t{key.second} * 0x9e3779b97f4a7c15u);
            x ^= x >> 33;
            x *= 0xff51afd7ed558ccdu;
            x ^= x >> 33;
            return static_cast<std::size_t>(x);
        }

        std::size_t mask() const { return slots_.size() - 1; }

        void place(const Slot& slot) {
            std::size_t i = hash({slot.bits, slot.group}) & mask();
            while (slots_[i].id != none) i = (i + 1) & mask();
            slots_[i] = slot;
        }

        void grow() {
            BigVector<Slot> old(slots_.size() * 2);
            old.swap(slots_);
            for (const Slot& slot : old)
                if (slot.id != none) place(slot);
        }

        BigVector<Slot> slots_;
        std::size_t used_ = 0;
    };

    // Takes the lines of a dense layout in order, lowest first (which is
    // the graph's order: a win leads to a line higher up), each edge as
    // walk_line makes it.
    class FromLines {
    public:
        explicit FromLines(LineGraph& graph) : graph_(graph) {}

        // Every line has an edge for each of its states and one for its end.
        void reserve(std::size_t lines, std::uint64_t states, std::int64_t goal) {
            graph_.spans_.reserve(lines);
            graph_.edges_.reserve(static_cast<std::size_t>(states) + lines);
            graph_.grid_.reserve(lines);
            graph_.goal_ = goal;
        }

        void line(std::int64_t k) {
            const auto first = static_cast<std::uint32_t>(graph_.edges_.size());
            graph_.spans_.emplace_back(first, first);
            graph_.grid_.push_back(static_cast<std::uint32_t>(k));
            played_ = 0;
        }
        void win(std::int64_t line) {
            ++graph_.states_;
            ++played_;
            graph_.add_edge({line < 0 ? ended : static_cast<std::uint32_t>(line), played_, true});
        }
        void end() {
            graph_.add_edge({ended, played_, false});
            graph_.spans_.back().second = static_cast<std::uint32_t>(graph_.edges_.size());
        }

    private:
        LineGraph& graph_;
        std::uint32_t played_ = 0;
    };

    // The edge to where a spin leads: the entry of `s` when met before (an
    // entry met never stops), else an end, else a new entry, walked later.
    template <class Chain>
    std::uint32_t target_of(const Chain& chain, const State& s, BigVector<std::uint32_t>& pending) {
        const auto key = Index::key_of<Chain>(s);
        if (const std::uint32_t found = index_.find(key); found != Index::none) return found;
        End end;
        if (chain.stops(s, end)) return ended;
        const std::uint32_t node = add_node(s);
        index_.add(key, node);
        pending.push_back(node);
        return node;
    }

    std::uint32_t add_node(const State& s) {
        states_of_.push_back(s);
        spans_.emplace_back(0, 0);
        return static_cast<std::uint32_t>(states_of_.size() - 1);
    }

    template <class Chain, class Poll>
    void walk_line(const Chain& chain, std::uint32_t node, std::uint64_t cap, Poll& poll,
                   BigVector<std::uint32_t>& pending) {
        State s = states_of_[node];
        for (std::uint32_t played = 1;; ++played) {
            if (++states_ > cap) throw TooManyStates{};
            if ((states_ & 4095) == 0) poll();
            const Spin spin = chain.spin(s);
            add_edge({target_of(chain, spin.win, pending), played, true});
            End end;
            if (chain.stops(spin.loss, end)) {
                add_edge({ended, played, false});
                return;
            }
            if (chain.is_entry(spin.loss)) {
                add_edge({target_of(chain, spin.loss, pending), played, false});
                return;
            }
            s = spin.loss;
        }
    }

    void add_edge(const Edge& edge) {
        edges_.push_back(edge);
        longest_edge_ = std::max(longest_edge_, edge.rounds);
    }

    // The nodes in the graph's order (Kahn's): a node comes once every edge
    // into it has been passed, the one of lowest balance first among those
    // ready, which keeps the lines a block writes to near each other. A node
    // left over lies on a cycle, which the rules never allow.
    void order_nodes() {
        BigVector<std::uint32_t> into(nodes());
        for (const Edge& e : edges_)
            if (e.target != ended) ++into[e.target];
        const auto higher = [this](std::uint32_t a, std::uint32_t b) {
            return states_of_[b].balance.as_double() < states_of_[a].balance.as_double();
        };
        BigVector<std::uint32_t> ready{0};
        order_.reserve(nodes());
        while (!ready.empty()) {
            std::pop_heap(ready.begin(), ready.end(), higher);
            const std::uint32_t node = ready.back();
            ready.pop_back();
            order_.push_back(node);
            for (const Edge* e = begin(node); e != end(node); ++e) {
                if (e->target == ended || --into[e->target] != 0) continue;
                ready.push_back(e->target);
                std::push_heap(ready.begin(), ready.end(), higher);
            }
        }
        if (order_.size() != nodes()) throw StatesRepeat{};
        BigVector<State>().swap(states_of_);  // (`= {}` would keep the capacity)
        index_ = {};
    }

    Index index_;
    BigVector<State> states_of_;
    BigVector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // edges by node
    BigVector<Edge> edges_;
    BigVector<std::uint32_t> order_;
    BigVector<std::uint32_t> grid_;
    std::int64_t goal_ = 0;
    std::uint64_t states_ = 0;
    std::uint32_t longest_edge_ = 0;
};

// The push on a dense layout's grid, a round at a time: the mass entering
// each line at a round, scaled as LengthPush keeps it, in a ring of the
// rounds the longest edge reaches back, a row of grid indices a round.
//
// The wins from the positions of one stake level s (positions 8l + c, c =
// 0 to 7) of the lines at k, k + s, ..., k + 7s lead, 8l + 1 + c rounds
// after each line was entered, all to the line at T = k + 8 + 9s: what the
// level brings T at round r is the sum A(T, r) of eight masses along a
// diagonal of the ring, and A(T, r) is A(T + s, r - 1) with one come in
// and one gone out. So each level keeps A by grid index, moved down by s a
// round: two reads of the ring a level and grid index, in contiguous runs.
//
// A line stops where its balance falls below a threshold of the level (the
// floor plus the stake), or at a level no line reaches (the table's limit):
// position 8l + c of the line at k is played when k >= G(l) + cs, for one
// G(l) a level. So the eight masses of A(T, r) are all played, or none
// (the line at k + cs by its position c when k >= G(l)), and A is taken
// from T = G(l) + 8 + 9s up. G(l) is taken from the layout's lines (the
// highest that each line playing the level allows), and every line is
// checked against the rule with it; a layout whose lines do not follow it
// is pushed by LengthPush's edges. A line that is not entered holds no
// mass, so what the rule says of it does not matter.
//
// A term comes out of A as it went in, so what the subtractions leave is
// the rounding of the adds; A is summed afresh every rescale_every rounds,
// so that rounding stays as small as the adds' own, far below
// length_allowance.
class GridPush {
public:
    // Lays the push out for `graph` when its lines lie on a grid and follow
    // the rule, within `memory`; else holds() is false.
    GridPush(const LineGraph& graph, std::size_t memory) {
        if (graph.grid().size() != graph.nodes() || graph.nodes() == 0 || graph.goal() <= 0 ||
            graph.grid().back() >= static_cast<std::uint64_t>(graph.goal()))
            return;
        goal_ = static_cast<std::size_t>(graph.goal());
        BigVector<std::uint32_t> tails(graph.nodes());
        std::uint32_t longest = 0;
        for (std::uint32_t node = 0; node < graph.nodes(); ++node) {
            tails[node] = static_cast<std::uint32_t>(graph.end(node) - graph.begin(node) - 1);
            longest = std::max(longest, tails[node]);
        }
        levels_ = (longest + 7) / 8;
        rows_ = 8 * levels_ + 2;
        if (levels_ >= 24 ||
            memory / sizeof(double) / (rows_ + levels_ + 1) < goal_ + (std::size_t{16} << levels_))
            return;
        if (!thresholds(graph, tails)) return;
        runs_of_ends(graph, tails);
        back_.resize(rows_);
        for (std::uint32_t l = 0; l < levels_; ++l)
            sums_.emplace_back(goal_ + 8 + 10 * (std::size_t{1} << l));
        holds_ = true;
    }

    bool holds() const { return holds_; }

    template <class Poll>
    void lengths(const std::vector<double>& chances, const std::vector<std::size_t>& asked,
                 std::uint64_t longest, std::vector<std::uint64_t>& out, Poll& poll) {
        const double q = 1 - win_chance, ratio = win_chance / q;
        double power[rescale_every];  // q^i
        power[0] = 1;
        for (std::size_t i = 1; i < rescale_every; ++i) power[i] = power[i - 1] * q;
        const double rescale = power[rescale_every - 1] * q;
        BigVector<double> ring(rows_ * goal_);
        BigVector<double> into(goal_);
        ring[0] = 1;  // the first line, entered at round 0
        double have_ended = 0;
        std::size_t next = 0;
        std::uint64_t base = 0;  // the round whose mass is kept unscaled
        for (std::uint64_t r = 1; r < longest; ++r) {
            // The row of each round back from r, found once a round.
            const auto at = static_cast<std::size_t>(r % rows_);
            for (std::size_t back = 0; back < rows_; ++back)
                back_[back] = ring.data() + (at + rows_ - back) % rows_ * goal_;
            if (r - base == rescale_every) {
                for (double& x : ring) x *= rescale;
                for (std::uint32_t l = 0; l < levels_; ++l) sum_afresh(l);
                base = r;
                poll();
            }
            double won = 0;
            for (std::uint32_t l = 0; l < levels_; ++l) won += level(l, into.data());
            double* now = back_[0];
            for (std::size_t k = 0; k < goal_; ++k) {
                now[k] = ratio * into[k];
                into[k] = 0;
            }
            double lost = 0;
            for (const Run& run : ends_) lost += sum_of(back_[run.rounds] + run.from, run.count);
            have_ended += power[r - base] * (lost + ratio * won);
            while (next < asked.size() && have_ended >= chances[asked[next]] + length_allowance)
                out[asked[next++]] = r;
            if (next == asked.size()) return;
        }
    }

private:
    static constexpr std::size_t rescale_every = 64;  // rounds between rescalings
    static constexpr std::size_t lanes = 8;           // partial sums a long sum keeps

    // The sum of `count` masses from `x`, in lanes, so the adds need not
    // wait on one another.
    static double sum_of(const double* x, std::size_t count) {
        double part[lanes] = {};
        std::size_t k = 0;
        for (; k + lanes <= count; k += lanes)
            for (std::size_t i = 0; i < lanes; ++i) part[i] += x[k + i];
        for (; k < count; ++k) part[0] += x[k];
        double all = 0;
        for (const double p : part) all += p;
        return all;
    }

    // Lines at consecutive grid indices that end after the same rounds.
    struct Run {
        std::uint32_t from, count, rounds;
    };

    // G(l) for each level, the highest each line that plays the level
    // allows, and whether every line plays its positions by the rule.
    bool thresholds(const LineGraph& graph, const BigVector<std::uint32_t>& tails) {
        lowest_.assign(levels_, std::numeric_limits<std::int64_t>::max());
        for (std::uint32_t node = 0; node < graph.nodes(); ++node)
            for (std::uint32_t l = 0; 8 * l < tails[node]; ++l) {
                const std::int64_t last = std::min<std::int64_t>(tails[node] - 8 * l, 8) - 1;
                lowest_[l] = std::min(lowest_[l], graph.grid()[node] - (last << l));
            }
        for (std::uint32_t node = 0; node < graph.nodes(); ++node) {
            const std::int64_t k = graph.grid()[node];
            std::uint32_t played = 0;
            while (played < 8 * levels_ &&
                   k >= lowest_[played / 8] + (played % 8) * (std::int64_t{1} << (played / 8)))
                ++played;
            if (played != tails[node]) return false;
        }
        return true;
    }

    void runs_of_ends(const LineGraph& graph, const BigVector<std::uint32_t>& tails) {
        for (std::uint32_t node = 0; node < graph.nodes(); ++node) {
            const std::uint32_t k = graph.grid()[node];
            if (!ends_.empty() && ends_.back().rounds == tails[node] &&
                ends_.back().from + ends_.back().count == k)
                ++ends_.back().count;
            else
                ends_.push_back({k, 1, tails[node]});
        }
    }

    // The lowest grid index whose sum at level l is played.
    std::size_t first_played(std::uint32_t l) const {
        const std::int64_t s = std::int64_t{1} << l;
        return static_cast<std::size_t>(std::max(lowest_[l] + 8 + 9 * s, 8 + s));
    }

    // Level l's sums, before round r is pushed, from the ring.
    void sum_afresh(std::uint32_t l) {
        const std::size_t s = std::size_t{1} << l, comes = 8 + 9 * s;
        double* sum = sums_[l].data();
        for (std::size_t t = first_played(l); t < goal_ + comes; ++t) {
            double a = 0;
            for (std::size_t c = 0; c < 8; ++c) {
                const std::size_t k = t - comes + c * s;
                if (k < goal_) a += back_[8 * l + 2 + c][k];
            }
            sum[t] = a;
        }
    }

    // Moves level l's sums on a round, adds them into `into` by grid index,
    // and gives what they bring past the goal.
    double level(std::uint32_t l, double* into) {
        const std::size_t s = std::size_t{1} << l;
        const std::size_t comes = 8 + 9 * s, low = 8 + s;
        const Moves moves{sums_[l].data(), s, comes, low, back_[8 * l + 1], back_[8 * l + 9]};
        // From the lowest played to past the highest a mass comes in, in
        // runs where the same masses are on the grid: a mass comes in from
        // T = comes, goes out from T = low, each for goal indices.
        const std::size_t first = first_played(l), high = goal_ + comes;
        std::size_t cuts[] = {first, std::clamp(comes, first, high),
                              std::clamp(goal_ + low, first, high), std::clamp(goal_, first, high),
                              high};
        std::sort(std::begin(cuts), std::end(cuts));
        double won = 0;
        for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
            const std::size_t from = cuts[i], to = cuts[i + 1];
            if (from == to) continue;
            const bool adds = from >= comes, drops = from < goal_ + low;
            double* past = from < goal_ ? into : nullptr;
            if (adds && drops)
                won += moves.run<true, true>(from, to, past);
            else if (adds)
                won += moves.run<true, false>(from, to, past);
            else if (drops)
                won += moves.run<false, true>(from, to, past);
            else
                won += moves.run<false, false>(from, to, past);
        }
        return won;
    }

    // A level's sums moved on a round: the sum at T takes the one at T + s,
    // adds the mass of the line at T - comes from the row `in` and takes
    // off that of the line at T - low from the row `gone`.
    struct Moves {
        double* sum;
        std::size_t s, comes, low;
        const double *in, *gone;

        template <bool Adds, bool Drops>
        double at(std::size_t t) const {
            double a = sum[t + s];
            if constexpr (Adds) a += in[t - comes];
            if constexpr (Drops) a -= gone[t - low];
            sum[t] = a;
            return a;
        }

        // Into `into` below the goal (its sums from `from` to `to`), or,
        // where `into` is null, summed as they reach the goal.
        template <bool Adds, bool Drops>
        double run(std::size_t from, std::size_t to, double* into) const {
            if (into != nullptr) {
                for (std::size_t t = from; t < to; ++t) into[t] += at<Adds, Drops>(t);
                return 0;
            }
            double won[lanes] = {};
            std::size_t t = from;
            for (; t + lanes <= to; t += lanes)
                for (std::size_t i = 0; i < lanes; ++i) won[i] += at<Adds, Drops>(t + i);
            for (; t < to; ++t) won[0] += at<Adds, Drops>(t);
            double all = 0;
            for (const double w : won) all += w;
            return all;
        }
    };

    std::size_t goal_ = 0;
    std::uint32_t levels_ = 0;
    std::size_t rows_ = 0;
    bool holds_ = false;
    BigVector<std::int64_t> lowest_;  // G(l), by level
    BigVector<Run> ends_;
    std::vector<double*> back_;  // by rounds back from the round pushed, the ring's row
    std::vector<BigVector<double>> sums_;
};

// The lengths of the session of `graph` at `chances` (each above 0 and at
// most 1), in their order.
class LengthPush {
public:
    // The push reads the graph's edges into its own form, and drops them.
    explicit LengthPush(LineGraph& graph) : graph_(graph) {}

    template <class Poll>
    std::vector<std::uint64_t> lengths(const std::vector<double>& chances, Poll& poll) {
        const std::uint64_t longest = longest_session();
        std::vector<std::uint64_t> out(chances.size(), longest);
        std::vector<std::size_t> asked;  // the chances below 1, smallest first
        for (std::size_t i = 0; i < chances.size(); ++i)
            if (chances[i] < 1) asked.push_back(i);
        std::sort(asked.begin(), asked.end(),
                  [&](std::size_t a, std::size_t b) { return chances[a] < chances[b]; });
        if (asked.empty()) return out;
        if (GridPush grid(graph_, window_memory); grid.holds()) {
            graph_.drop_edges();
            grid.lengths(chances, asked, longest, out, poll);
            return out;
        }
        entries();
        // Blocks of one round where the windows of many lines would take too
        // much memory (amounts beyond plain_magnitude, where every state is
        // an entry and a line is one state).
        if (graph_.nodes() * (block + graph_.longest_edge()) * sizeof(double) <= window_memory)
            push<block>(chances, asked, longest, out, poll);
        else
            push<1>(chances, asked, longest, out, poll);
        return out;
    }

private:
    // The most rounds any session plays: the longest path to an end.
    std::uint64_t longest_session() const {
        const auto& order = graph_.order();
        BigVector<std::uint64_t> longest(graph_.nodes());
        for (std::size_t i = order.size(); i-- > 0;) {
            const std::uint32_t node = order[i];
            std::uint64_t most = 0;
            for (const LineGraph::Edge* e = graph_.begin(node); e != graph_.end(node); ++e)
                most = std::max(
                    most, e->rounds + (e->target == LineGraph::ended ? 0 : longest[e->target]));
            longest[node] = most;
        }
        return longest[0];
    }

    // The first and the last round at which each node may be entered: its
    // mass is 0 outside them.
    void entries() {
        earliest_.assign(graph_.nodes(), std::numeric_limits<std::uint64_t>::max());
        latest_.assign(graph_.nodes(), 0);
        earliest_[0] = 0;
        for (const std::uint32_t node : graph_.order())
            for (const LineGraph::Edge* e = graph_.begin(node); e != graph_.end(node); ++e) {
                if (e->target == LineGraph::ended) continue;
                earliest_[e->target] = std::min(earliest_[e->target], earliest_[node] + e->rounds);
                latest_[e->target] = std::max(latest_[e->target], latest_[node] + e->rounds);
            }
    }

    bool may_hold(std::uint32_t node, std::uint64_t from, std::uint64_t to) const {
        return earliest_[node] < to && latest_[node] >= from;
    }

    // Whether `node` may hold mass in the `count` rounds from `rounds`
    // before round `at` on.
    bool may_hold_before(std::uint32_t node, std::uint64_t at, std::uint64_t count,
                         std::uint64_t rounds) const {
        if (at + count <= rounds) return false;
        return may_hold(node, at > rounds ? at - rounds : 0, at + count - rounds);
    }

    // The edges by where they lead, each as its source and its rounds: into
    // each node, in the graph's order of their sources, wins and losses
    // apart, and to an end, by source, wins and losses apart too.
    struct Inflow {
        std::uint32_t source;
        std::uint32_t rounds;
    };

    class Edges {
    public:
        // Counts an edge of `node`; then place() it, once every edge is counted.
        void count(std::size_t node) { ++first_[node + 1]; }
        void place(std::size_t node, const Inflow& edge) {
            if (edges_.empty()) lay_out();
            edges_[next_[node]++] = edge;
        }
        const Inflow* begin(std::size_t node) const { return edges_.data() + first_[node]; }
        const Inflow* end(std::size_t node) const { return edges_.data() + first_[node + 1]; }
        explicit Edges(std::size_t nodes) : first_(nodes + 1) {}

    private:
        void lay_out() {
            for (std::size_t i = 1; i < first_.size(); ++i) first_[i] += first_[i - 1];
            edges_.resize(first_.back());
            next_.assign(first_.begin(), first_.end() - 1);
        }
        BigVector<std::size_t> first_, next_;
        BigVector<Inflow> edges_;
    };

    // By kind: into a node by a win or a loss, to an end by a win or a loss.
    enum Kind { won_into, lost_into, won_out, lost_out, kinds };

    static Kind kind_of(const LineGraph::Edge& e) {
        if (e.target == LineGraph::ended) return e.win ? won_out : lost_out;
        return e.win ? won_into : lost_into;
    }

    std::vector<Edges> sort_edges() const {
        const std::size_t nodes = graph_.nodes();
        std::vector<Edges> edges(kinds, Edges(nodes));
        const auto owner = [](const LineGraph::Edge& e, std::uint32_t node) -> std::size_t {
            return e.target == LineGraph::ended ? node : e.target;
        };
        for (std::uint32_t node = 0; node < nodes; ++node)
            for (const LineGraph::Edge* e = graph_.begin(node); e != graph_.end(node); ++e)
                edges[kind_of(*e)].count(owner(*e, node));
        for (const std::uint32_t node : graph_.order())
            for (const LineGraph::Edge* e = graph_.begin(node); e != graph_.end(node); ++e)
                edges[kind_of(*e)].place(owner(*e, node), {node, e->rounds});
        return edges;
    }

    // The mass is kept scaled: a line's mass at round r as the block from
    // round `first` holds it is its chance times q^(first - r), q = 35/37.
    // Every edge's chance is q^rounds, or (p/q) q^rounds for a win (p =
    // 2/37), so what an edge carries, scaled, is its source's scaled mass
    // as it is, or that times p/q: each edge is one add a round, and the
    // sum of a line's wins is scaled by p/q once. The scale moves on with
    // the blocks (each window times q^block as it moves), so no scaled
    // mass grows beyond q^-block.
    //
    // A line's window holds its mass from as many rounds before the block
    // as its longest edge reaches to the block's last round. Every block
    // takes the lines in the graph's order: each sums, a few rounds at a
    // time in registers, what its edges bring from the lines before it
    // (whose masses in the block are in by then), and adds what it ends
    // to the rounds ending; then every window moves on by the block.
    template <std::size_t Rounds, class Poll>
    void push(const std::vector<double>& chances, const std::vector<std::size_t>& asked,
              std::uint64_t longest, std::vector<std::uint64_t>& out, Poll& poll) {
        constexpr std::size_t step = Rounds < lanes ? Rounds : lanes;
        const std::vector<Edges> edges = sort_edges();
        graph_.drop_edges();
        const double q = 1 - win_chance, ratio = win_chance / q;
        const std::size_t history = graph_.longest_edge();
        const std::size_t width = history + Rounds;
        const std::size_t nodes = graph_.nodes();
        std::vector<double> power(width + 1, 1);  // q^i
        for (std::size_t i = 1; i <= width; ++i) power[i] = power[i - 1] * q;
        BigVector<double> windows(nodes * width);
        // By round from the block's first, scaled: what wins end, what losses do.
        std::vector<double> won(width), lost(width);
        windows[history] = 1;  // the first line, entered at round 0
        double have_ended = 0;
        std::size_t next = 0;
        for (std::uint64_t first = 0;; first += Rounds) {
            for (const std::uint32_t node : graph_.order()) {
                if (!may_hold(node, first, first + Rounds)) continue;
                double* own = &windows[node * width + history];
                for (std::size_t lane = 0; lane < Rounds; lane += step) {
                    double by_wins[step] = {}, by_losses[step];
                    std::memcpy(by_losses, own + lane, sizeof by_losses);
                    const auto gather = [&](const Edges& from, double* sum) {
                        for (const Inflow* e = from.begin(node); e != from.end(node); ++e)
                            add<step>(sum,
                                      &windows[e->source * width + history + lane - e->rounds]);
                    };
                    gather(edges[won_into], by_wins);
                    gather(edges[lost_into], by_losses);
                    for (std::size_t i = 0; i < step; ++i)
                        own[lane + i] = by_losses[i] + ratio * by_wins[i];
                }
                for (const Inflow* e = edges[won_out].begin(node); e != edges[won_out].end(node);
                     ++e)
                    add<Rounds>(won.data() + e->rounds, own);
                for (const Inflow* e = edges[lost_out].begin(node); e != edges[lost_out].end(node);
                     ++e)
                    add<Rounds>(lost.data() + e->rounds, own);
            }
            // Every end up to the block's last round and one more is in.
            for (std::size_t i = 1; i <= Rounds; ++i) {
                have_ended += power[i] * (lost[i] + ratio * won[i]);
                while (next < asked.size() && have_ended >= chances[asked[next]] + length_allowance)
                    out[asked[next++]] = first + i;
            }
            if (next == asked.size() || first + Rounds >= longest) return;
            const double scale = power[Rounds];
            slide(won.data(), width, Rounds, scale);
            slide(lost.data(), width, Rounds, scale);
            // A window whose rounds may hold no mass is all zeros, and so is
            // the same moved on.
            for (std::uint32_t node = 0; node < nodes; ++node)
                if (may_hold(node, first > history ? first - history : 0, first + Rounds))
                    slide(&windows[node * width], width, Rounds, scale);
            poll();
        }
    }

    template <std::size_t Rounds>
    static void add(double* to, const double* mass) {
        for (std::size_t i = 0; i < Rounds; ++i) to[i] += mass[i];
    }

    // The window moved on by `rounds`, and scaled to its new first round:
    // what lies past them comes first.
    static void slide(double* window, std::size_t width, std::size_t rounds, double scale) {
        for (std::size_t i = 0; i + rounds < width; ++i) window[i] = scale * window[i + rounds];
        std::fill(window + (width - rounds), window + width, 0.0);
    }

    static constexpr std::size_t block = 32;
    static constexpr std::size_t lanes = 16;  // rounds summed at once, in 8 registers
    static constexpr std::size_t window_memory = std::size_t{256} << 20;

    LineGraph& graph_;
    BigVector<std::uint64_t> earliest_, latest_;
};

// The lengths of the live session of `chain` at `chances`: from the dense
// layout where it holds the chain (which counts the states and refuses a
// session beyond the cap first), else from the chain's own states once
// `solve`, the solve live_odds makes, has refused such a session in a
// fraction of the time and memory the lines would take to find out.
template <class Poll, class Solve>
std::vector<std::uint64_t> live_lengths(const LiveChain& chain, const std::vector<double>& chances,
                                        std::uint64_t cap, Poll& poll, Solve solve) {
    DenseLive dense(chain);
    LineGraph lines;
    switch (lines.lay_out(dense, cap, poll)) {
        case DenseOutcome::solved:
            return LengthPush(lines).lengths(chances, poll);
        case DenseOutcome::too_many_states:
            throw TooManyStates{};
        case DenseOutcome::not_dense:
            break;
    }
    solve();
    LineGraph graph(chain, cap, poll);
    return LengthPush(graph).lengths(chances, poll);
}

}  // namespace tandem::odds
