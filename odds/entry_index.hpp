// The states that more than one line of states may enter, found by balance
// and a small key of stake level and loss count that the chain gives (it may
// give one key to a group of states, which then get consecutive ids): an
// open-addressing table of plain integers.
//
// The balance is keyed by its value as a double, which the int amounts (all
// within 2**53) have exactly; an int and a float of the same value behave
// alike in every later sum and comparison, and so do 0.0 and -0.0.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "../portable/compiler.hpp"
#include "big_allocator.hpp"
#include "chain.hpp"

namespace tandem::odds {

class EntryIndex {
public:
    // `most` bounds the entries it will hold: the table grows while it is
    // at most half full, but never beyond the size that holds `most` at
    // three quarters, so that the largest session the cap allows does not
    // take (and copy into) a table twice that size.
    explicit EntryIndex(std::uint64_t most) : slots_(1024), largest_(largest_for(most)) {}

    // The id under (the balance of `s`, `stake`) if it was added before, else
    // `next_id`, which it gets. `added` tells which.
    std::uint32_t find_or_add(const State& s, std::uint16_t stake, std::uint32_t next_id,
                              bool& added) {
        if (2 * (used_ + 1) > slots_.size() && slots_.size() < largest_) grow();
        const std::uint64_t bits = key_bits(s);
        for (std::size_t i = hash(bits, stake) & mask();; i = (i + 1) & mask()) {
            Slot& slot = slots_[i];
            if (slot.tag == 0) {
                slot = {bits, next_id + 1, stake};
                ++used_;
                added = true;
                return next_id;
            }
            if (slot.bits == bits && slot.stake == stake) {
                added = false;
                return slot.tag - 1;
            }
        }
    }

    // Starts fetching the slot where `s` would be found, so that a look-up
    // soon after does not wait for memory.
    void prefetch(const State& s, std::uint16_t stake) const {
        portable::prefetch(&slots_[hash(key_bits(s), stake) & mask()]);
    }

private:
    struct Slot {
        std::uint64_t bits;
        std::uint32_t tag;  // 0: empty; else id + 1
        std::uint16_t stake;
    };

    static std::uint64_t key_bits(const State& s) {
        return std::bit_cast<std::uint64_t>(s.balance.as_double() + 0.0);
    }

    static std::size_t hash(std::uint64_t bits, std::uint16_t stake) {
        std::uint64_t x = bits ^ (std::uint64_t{stake} * 0x9e3779b97f4a7c15u);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdu;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53u;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }

    std::size_t mask() const { return slots_.size() - 1; }

    // The fewest slots, a power of two, that hold `most` entries (and one
    // more) at three quarters full at most.
    static std::size_t largest_for(std::uint64_t most) {
        std::size_t slots = 1024;
        while (3 * static_cast<std::uint64_t>(slots) < 4 * (most + 1)) slots *= 2;
        return slots;
    }

    void grow() {
        BigVector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.tag == 0) continue;
            std::size_t i = hash(slot.bits, slot.stake) & mask();
            while (slots_[i].tag != 0) i = (i + 1) & mask();
            slots_[i] = slot;
        }
    }

    BigVector<Slot> slots_;
    std::size_t largest_;
    std::size_t used_ = 0;
};

}  // namespace tandem::odds
