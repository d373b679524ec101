// The benchmark's peer of the exact odds: a second dense solve of the two
// session chains, written apart from the module, for amounts that are whole
// cents (the benchmark's cases), and a kernel that estimates the floor of
// such a solve on this machine. Loaded by bench/odds_bench.py with ctypes;
// every answer is checked against the module's there.
//
// A balance is a count of base stakes above the first balance. Lines run
// from a balance at the base stake and count 0 through 8 losses per level;
// a win from position j leads to a higher line, so lines are solved from
// the top down and only their first positions are kept (the live chain
// needs position 0, the simulator positions 0..8, whose count a win keeps).
// The simulator's balance after a win is an unrounded sum; where it is not
// the double of its cents it is solved on its own, memoised in a hash map.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr double p_win = 2.0 / 37.0;
constexpr double p_loss = 1 - p_win;

struct Fig {
    double goal = 0, rounds = 0, staked = 0, change = 0;
};

Fig spin(double stake, double balance, const Fig& w, double won, const Fig& l, double lost) {
    Fig f;
    f.goal = p_win * w.goal + p_loss * l.goal;
    f.rounds = 1 + p_win * w.rounds + p_loss * l.rounds;
    f.staked = stake + p_win * w.staked + p_loss * l.staked;
    f.change = p_win * (w.change + (won - balance)) + p_loss * (l.change + (lost - balance));
    return f;
}

// round(x, 2) for x near a whole number of cents, as the prizes here are.
double round2(double x) { return std::nearbyint(x * 100.0) / 100.0; }

struct Setting {
    std::int64_t start_cents, unit_cents;
    double floor, target;
    std::vector<std::int64_t> fits;  // by level: first balance (in units) where the stake fits
    std::vector<double> stake;       // by level, as a double
    std::int64_t goal_at = 0;        // first balance (in units) at the goal
    int levels = 0;                  // levels from here on fit nowhere below the goal

    double value(std::int64_t k) const {
        return static_cast<double>(start_cents + k * unit_cents) / 100.0;
    }
    std::int64_t first_at(double x) const {
        std::int64_t k = static_cast<std::int64_t>(std::floor(
                             (x * 100.0 - static_cast<double>(start_cents)) / unit_cents)) -
                         2;
        while (value(k) < x) ++k;
        return k;
    }
    bool stop(std::int64_t k, int level) const {
        return k >= goal_at || level >= levels || k < fits[level];
    }
};

bool make_setting(double base, double balance, double goal, double loss, Setting& s) {
    s.unit_cents = std::llround(base * 100);
    s.start_cents = std::llround(balance * 100);
    if (s.unit_cents <= 0 || s.unit_cents / 100.0 != base || s.start_cents / 100.0 != balance)
        return false;
    s.floor = balance - loss;
    s.target = balance + goal;
    s.goal_at = s.first_at(s.target);
    for (int level = 0; level < 60; ++level) {
        const double stake = static_cast<double>(s.unit_cents << level) / 100.0;
        s.stake.push_back(stake);
        s.fits.push_back(s.first_at(s.floor + stake));
        if (s.fits.back() >= s.goal_at) {
            s.levels = level;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

// The live chain at a table whose split limit no stake reaches. Writes goal,
// rounds, staked and change to out[0..3]; false for amounts it does not take.
int peer_live(double base, double balance, double goal, double loss, double* out) {
    Setting s;
    if (!make_setting(base, balance, goal, loss, s) || s.goal_at <= 0) return 0;
    std::vector<Fig> head(static_cast<std::size_t>(s.goal_at));
    const Fig won_goal{1, 0, 0, 0};
    std::vector<std::int64_t> path;
    for (std::int64_t h = s.goal_at - 1; h >= 0; --h) {
        path.clear();
        std::int64_t k = h;
        int j = 0;
        while (!s.stop(k, j / 8)) {
            path.push_back(k);
            k -= std::int64_t{1} << (j / 8);
            ++j;
        }
        Fig after;  // the floor: no goal, nothing more
        for (int i = j - 1; i >= 0; --i) {
            const std::int64_t stake = std::int64_t{1} << (i / 8);
            const std::int64_t at = path[i], paid = at - stake, won = paid + 18 * stake;
            const Fig& w = won >= s.goal_at ? won_goal : head[won];
            after = spin(s.stake[i / 8], s.value(at), w, s.value(won), after, s.value(paid));
        }
        head[h] = after;
    }
    out[0] = head[0].goal, out[1] = head[0].rounds, out[2] = head[0].staked,
    out[3] = head[0].change;
    return 1;
}

// The simulator's chain; as peer_live (the loss limit at most the balance).
int peer_simulator(double base, double balance, double goal, double loss, double* out) {
    Setting s;
    if (loss > balance || !make_setting(base, balance, goal, loss, s)) return 0;
    const std::int64_t lines = s.goal_at + 8;
    std::vector<Fig> first(static_cast<std::size_t>(lines) * 9);  // positions 0..8, as they stop
    std::unordered_map<std::uint64_t, Fig> hairs[8];
    const Fig won_goal{1, 0, 0, 0}, lost{};
    const double fits_base = s.floor + s.stake[0];
    std::vector<double> prize;
    for (double stake : s.stake) prize.push_back(round2(18 * stake));

    // The state after a win from a state that paid into `paid` at `level`,
    // keeping `count`.
    auto after_win = [&](auto& self, std::int64_t paid, int level, int count) -> Fig {
        const double balance_won = s.value(paid) + prize[level];
        if (balance_won >= s.target) return won_goal;
        if (balance_won < fits_base) return lost;
        const std::int64_t cents = paid + 18 * (std::int64_t{1} << level);
        const std::int64_t line = cents + count;
        if (balance_won == s.value(cents)) return first[line * 9 + count];
        std::uint64_t key;
        std::memcpy(&key, &balance_won, sizeof key);
        auto found = hairs[count].find(key);
        if (found != hairs[count].end()) return found->second;
        // Off its cents by a hair: the same stake and successors as the
        // grid's state there, its own balance and boundary tests.
        const Fig w = self(self, cents - 1, 0, count);
        const Fig f = spin(s.stake[0], balance_won, w, s.value(cents - 1) + prize[0],
                           first[line * 9 + count + 1], s.value(cents - 1));
        hairs[count].emplace(key, f);
        return f;
    };

    std::vector<Fig> line_figs;
    for (std::int64_t h = lines - 1; h >= 0; --h) {
        // The line's length: to its floor, and at least to position 9.
        int length = 0;
        std::int64_t k = h;
        while (length < 9 || !(length / 8 >= s.levels || k < s.fits[length / 8])) {
            k -= std::int64_t{1} << (length / 8);
            ++length;
        }
        line_figs.assign(static_cast<std::size_t>(length) + 1, lost);
        for (int j = length - 1; j >= 0; --j) {
            const int level = j / 8;
            const std::int64_t stake = std::int64_t{1} << level;
            const std::int64_t paid = k;
            k += stake;
            if (k >= s.goal_at) {
                line_figs[j] = won_goal;
            } else if (level >= s.levels || k < s.fits[level]) {
                line_figs[j] = lost;
            } else {
                const Fig w = after_win(after_win, paid, level, j % 8);
                line_figs[j] = spin(s.stake[level], s.value(k), w, s.value(paid) + prize[level],
                                    line_figs[j + 1], s.value(paid));
            }
            if (j <= 8) first[h * 9 + j] = line_figs[j];
        }
    }
    out[0] = first[0].goal, out[1] = first[0].rounds, out[2] = first[0].staked,
    out[3] = first[0].change;
    return 1;
}

}  // extern "C"

// The floor: nanoseconds per state of a kernel shaped like a line solve and
// nothing more: lines of `length` states, each state's `figures` figures
// (9 for the live chain, 5 for the simulator, as the module keeps them) made
// from those of a line further up (a table of `lines` entries) and those of
// the state after it. The best of `repeat` runs.
template <int n>
double kernel(std::int64_t lines, int length, int repeat) {
    std::vector<double> table(static_cast<std::size_t>(lines + 64) * n, 0.5);
    double best = 1e300, sink = 0;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::int64_t h = lines - 1; h >= 0; --h) {
            double after[n] = {};
            for (int j = length - 1; j >= 0; --j) {
                const double* w = &table[static_cast<std::size_t>(h + 10 + (j & 31)) * n];
                for (int i = 0; i < n; ++i) after[i] = p_win * w[i] + p_loss * after[i];
            }
            for (int i = 0; i < n; ++i) table[static_cast<std::size_t>(h) * n + i] = after[i];
        }
        const auto t1 = std::chrono::steady_clock::now();
        sink += table[0];
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best / (static_cast<double>(lines) * length) * 1e9 + (sink == 12345.0 ? 1 : 0);
}

extern "C" double floor_kernel(std::int64_t lines, int length, int figures, int repeat) {
    return figures == 5 ? kernel<5>(lines, length, repeat) : kernel<9>(lines, length, repeat);
}
