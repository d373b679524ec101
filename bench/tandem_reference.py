"""The simulator, the goal probability and the base-unit search written out in
plain Python, step for step as the strategy module runs them.

The benchmark measures the module against it (and against its Cython build),
and the tests use it as an oracle: on the same spins it gives the same
outcomes. Like the module, it finds `Odds_Bench`, `Spin_Pilot`,
`Tandem_Chip_Simulator` and `Tandem_Chip_Percentage` in its own namespace when
each statement runs.
"""

import Odds_Bench
import Spin_Pilot


def Tandem_Chip_Simulator(base_unit, initial_balance, goal, max_loss):
    first_stake = round(base_unit, 2)
    if first_stake <= 0:
        raise ValueError(
            f"base_unit {base_unit!r} rounds to {first_stake!r} at 2 decimals; it must be above 0"
        )
    initial_balance = round(initial_balance, 2)
    balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    bet_amount = base_unit
    cons_losses = 0
    while balance >= (initial_balance - max_loss) + bet_amount and balance < initial_balance + goal:
        result = Odds_Bench.spin_wheel()
        balance = round(balance - bet_amount, 2)
        if result == 1 or result == 2:
            balance = balance + round(18 * bet_amount, 2)
            bet_amount = base_unit
        else:
            cons_losses += 1
            if cons_losses % 8 == 0:
                bet_amount = bet_amount * 2
    if balance >= initial_balance + goal:
        return "yes"
    return "no"


def Tandem_Chip_Percentage(base_unit, initial_balance, goal, max_loss, already_checked):
    if not already_checked:
        print("Please wait while calculating the probability ...")
    result = 0
    repetition = 10000
    for i in range(repetition):
        outcome = Tandem_Chip_Simulator(base_unit, initial_balance, goal, max_loss)
        result += bool(outcome == "yes")
    return round(result * 100 / repetition, 2)


def Tandem_Chip_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss):
    print("Please wait while calculating the optimal base unit ...")
    percentages = []
    base_units = Spin_Pilot.get_base_units(casino, table, currency)
    already_checked = True
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            percentages.append(
                Tandem_Chip_Percentage(base_unit, initial_balance, goal, max_loss, already_checked)
            )
        else:
            percentages.append(0.0)
    max_percentage = max(percentages)
    index = percentages.index(max_percentage)
    return base_units[index], max_percentage
