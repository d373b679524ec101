"""The exact odds of a session in plain Python: the oracle of the native
Tandem_Chip_Odds and its benchmark's slow side.

A state is (balance, stake, losses modulo 8), with the amounts as the session
itself computes them (ints and floats, the builtin round(x, 2)). Both outcomes
of every spin are followed instead of spinning (walk), and every state's
figures are kept in a dict, so each state is solved once, after the states it
leads to.
"""

from fractions import Fraction

WIN = Fraction(2, 37)  # a split of two numbers on a single-zero wheel
FIELDS = (
    "goal",
    "floor",
    "table_limit",
    "Won",
    "Lost",
    "Table Limit",
    "Tied",
    "rounds",
    "staked",
    "change",
)


class Chain:
    """One session's rules: where it stops, and where a spin leads."""

    def start(self):
        raise NotImplementedError

    def stop(self, state):
        """None while the session goes on, else the end's figures: a tuple in
        FIELDS order of 0s and 1s (exact, so that fractions stay fractions)."""
        raise NotImplementedError

    def spin(self, state):
        """(stake, state after a win, state after a loss)."""
        raise NotImplementedError


class SimulatorChain(Chain):
    """Tandem_Chip_Simulator: the arguments rounded, the stake not; the loss
    count runs over the whole session."""

    def __init__(self, base_unit, initial_balance, goal, max_loss):
        self.base_unit = base_unit
        self.initial_balance = round(initial_balance, 2)
        self.balance = round(self.initial_balance, 2)
        max_loss, goal = round(max_loss, 2), round(goal, 2)
        self.floor = self.initial_balance - max_loss
        self.target = self.initial_balance + goal

    def start(self):
        return (self.balance, self.base_unit, 0)

    def stop(self, state):
        balance, bet, _ = state
        if balance >= self.floor + bet and balance < self.target:
            return None
        won = balance >= self.target
        return (int(won), int(not won), 0, int(won), int(not won), 0, 0, 0, 0, 0)

    def spin(self, state):
        balance, bet, count = state
        paid = round(balance - bet, 2)
        win = (paid + round(18 * bet, 2), self.base_unit, count)
        count = (count + 1) % 8
        loss = (paid, bet * 2 if count == 0 else bet, count)
        return bet, win, loss


class LiveChain(Chain):
    """Tandem_Chip_Strategy at a table: the balance starts unrounded, every
    stake is rounded, a win resets the loss count, and the session also stops
    when the stake is above the table's limit for a split."""

    def __init__(self, base_unit, initial_balance, goal, max_loss, split_limit):
        self.initial_balance = initial_balance
        self.stake = round(base_unit, 2)
        self.floor = initial_balance - max_loss
        self.target = initial_balance + goal
        self.split_limit = split_limit

    def start(self):
        return (self.initial_balance, self.stake, 0)

    def stop(self, state):
        balance, bet, _ = state
        if (
            balance >= self.floor + bet
            and balance < self.target
            and round(bet, 2) <= self.split_limit
        ):
            return None
        reason = [0, 0, 0]
        reason[0 if balance >= self.target else 1 if balance < self.floor + bet else 2] = 1
        if balance >= self.target:
            word = 0
        elif balance < self.floor + round(bet, 2) and balance != self.initial_balance:
            word = 1
        elif bet > self.split_limit:
            word = 2
        else:
            word = 3
        words = [0] * 4
        words[word] = 1
        return (*reason, *words, 0, 0, 0)

    def spin(self, state):
        balance, bet, count = state
        paid = round(balance - bet, 2)
        win = (round(paid + 18 * round(bet, 2), 2), self.stake, 0)
        count = (count + 1) % 8
        loss = (paid, round(bet * 2, 2) if count == 0 else bet, count)
        return bet, win, loss


def walk(chain):
    """Every state the session reaches from its first, each once and after the
    states a spin from it leads to, as (state, end, spin): end as
    chain.stop(state) gives it, spin as chain.spin(state) gives it (None where
    the session stops)."""
    done, spins = set(), {}
    stack = [chain.start()]
    while stack:
        state = stack[-1]
        if state in done:
            stack.pop()
            continue
        end, spin = chain.stop(state), None
        if end is None:
            if state not in spins:
                spins[state] = chain.spin(state)
            spin = spins[state]
            pending = [s for s in spin[1:] if s not in done]
            if pending:
                stack.extend(pending)
                continue
        done.add(state)
        stack.pop()
        yield state, end, spins.pop(state, None)


def solve(chain, win=float(WIN)):
    """The figures of the session from its first state, as a dict over FIELDS,
    plus "states": how many states a spin was taken from."""
    lose = 1 - win
    solved, states = {}, 0
    for state, end, spin in walk(chain):
        if spin is None:
            solved[state] = end
            continue
        states += 1
        bet, after_win, after_loss = spin
        won, lost = solved[after_win], solved[after_loss]
        probabilities = tuple(win * a + lose * b for a, b in zip(won[:7], lost[:7]))
        rounds = 1 + win * won[7] + lose * lost[7]
        staked = bet + win * won[8] + lose * lost[8]
        change = win * (won[9] + (after_win[0] - state[0])) + lose * (
            lost[9] + (after_loss[0] - state[0])
        )
        solved[state] = (*probabilities, rounds, staked, change)
    figures = dict(zip(FIELDS, solved[chain.start()]))
    figures["states"] = states
    return figures


def simulator_odds(base_unit, initial_balance, goal, max_loss, win=float(WIN)):
    return solve(SimulatorChain(base_unit, initial_balance, goal, max_loss), win)


def live_odds(base_unit, initial_balance, goal, max_loss, split_limit, win=float(WIN)):
    return solve(LiveChain(base_unit, initial_balance, goal, max_loss, split_limit), win)
