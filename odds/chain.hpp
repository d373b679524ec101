// The pieces every session chain is made of: a state of the session, how it
// ended, and what one spin does to it. The amounts are the simulator's native
// ones (session_arithmetic/amount.hpp), so that every sum, rounding and
// comparison is the one a played session makes.
#pragma once

#include <cstdint>
#include <vector>

#include "../session_arithmetic/amount.hpp"
#include "../session_arithmetic/rule.hpp"

namespace tandem::odds {

// A state of a session between two spins: the balance, the stake as its
// doubling level (the stakes themselves are the chain's), and the number of
// losses counted modulo rule::losses_per_doubling, which is all the rules
// read of that count.
struct State {
    Amount balance;
    std::uint8_t level;
    std::uint8_t count;
};

// Why a session stopped: the goal reached, the next stake no longer above the
// loss floor, or the stake above the table's limit for a split.
enum class Reason : std::uint8_t { goal, floor, table_limit };

// The outcome word a live session's close-out gives; the simulator's "yes"
// and "no" are `won` and `lost`.
enum class Word : std::uint8_t { won, lost, table_limit, tied };

struct End {
    Reason reason = Reason::goal;
    Word word = Word::won;
};

// How the index keeps an entry state: under its balance and `key`, as member
// `member` of `size` states that share them (and get consecutive ids, so that
// states looked up together lie together).
struct Group {
    std::uint16_t key;
    std::uint8_t size;
    std::uint8_t member;
};

// The state after a loss that leaves `balance`: one loss more on the count,
// and the stake doubled each time the count comes round to 0 again.
inline State after_loss(const State& s, const Amount& balance) {
    const auto count = static_cast<std::uint8_t>(rule::count_after_loss(s.count));
    const auto level = static_cast<std::uint8_t>(count == 0 ? s.level + 1 : s.level);
    return {balance, level, count};
}

// One spin from a state: the stake, and the state after a win and after a loss.
struct Spin {
    Amount bet;
    State win;
    State loss;
};

// Why a solve could not give an answer; each kind below says it.
struct SolveFailure {};

// The amounts grew beyond what the native arithmetic computes exactly (an
// int beyond 2**53, a float too large for round(x, 2)).
struct OutOfRange : SolveFailure {};

// round(a, 2), or OutOfRange.
inline Amount rounded(const Amount& a) {
    Amount out;
    if (!round_cents(a, out)) throw OutOfRange{};
    return out;
}

inline Amount sum(const Amount& a, const Amount& b) {
    Amount out;
    if (!add(a, b, out)) throw OutOfRange{};
    return out;
}

inline Amount difference(const Amount& a, const Amount& b) {
    Amount out;
    if (!subtract(a, b, out)) throw OutOfRange{};
    return out;
}

inline Amount times(std::int64_t factor, const Amount& a) {
    Amount out;
    if (!scale(factor, a, out)) throw OutOfRange{};
    return out;
}

inline bool equal(const Amount& a, const Amount& b) { return !less(a, b) && !less(b, a); }

// Below this magnitude (2**42, about 4.4e12) a double holds every cent with
// room to spare: a unit in the last place is at most 2**-11 (0.0005), so a
// sum or difference of amounts of whole cents, or of one of them and a
// balance a few units off its cents (the simulator's after a win), is within
// 0.0025 of its true cents, and round(x, 2) gives that cent. Two balances of
// different cents then never round into one, and every balance of whole
// cents is the double nearest its cents. Beyond it the chains keep every
// state in the index: rounding may map two balances onto one, so lines of
// losses may join anywhere.
inline constexpr double plain_magnitude = 4398046511104.0;  // 2**42

// The stakes are doubled while below this bound (see Stakes): twice the
// distance from the floor to the goal, and one more, which leaves room for
// the rounding of the sums that decide whether a stake fits.
inline double doubling_span(const Amount& floor, const Amount& target) {
    return 2 * (target.as_double() - floor.as_double()) + 1;
}

// The stakes of a chain by doubling level: level 0 first, each next one made
// from the one before by `next` (false when the arithmetic cannot make it).
// Only the levels a session can reach are made: a stake is lost and doubled
// only while it fits above the floor and below the goal, so below the
// distance between them, and a stake is doubled only while it is below
// `span` (doubling_span: more than that distance). A level past the last one
// is out of range.
class Stakes {
public:
    template <class Next>
    Stakes(const Amount& first, double span, Next next) {
        stakes_.reserve(8);
        stakes_.push_back(first);
        for (int level = 1; level < max_levels && stakes_.back().as_double() < span; ++level) {
            Amount doubled;
            if (!next(stakes_.back(), doubled)) break;
            stakes_.push_back(doubled);
        }
    }

    const Amount& at(std::uint8_t level) const {
        if (level >= stakes_.size()) throw OutOfRange{};
        return stakes_[level];
    }

    std::size_t size() const { return stakes_.size(); }

private:
    static constexpr int max_levels = 128;
    std::vector<Amount> stakes_;
};

}  // namespace tandem::odds
