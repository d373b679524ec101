# The types of the odds module. Amounts are ints or floats; the searches'
# amounts come back in cents' precision as floats. tests/test_stubs.py holds
# this file against the module.
from collections.abc import Iterable, Sequence
from typing import Any, Final, final

from _typeshed import structseq

__version__: Final[str]

class TooManyStates(ValueError): ...

@final
class odds(structseq[Any], tuple[float, float, float, float, float, float, int, dict[str, float]]):
    __match_args__: Final = (
        "goal",
        "floor",
        "table_limit",
        "rounds",
        "change",
        "staked",
        "states",
        "outcomes",
    )
    @property
    def goal(self) -> float: ...
    @property
    def floor(self) -> float: ...
    @property
    def table_limit(self) -> float: ...
    @property
    def rounds(self) -> float: ...
    @property
    def change(self) -> float: ...
    @property
    def staked(self) -> float: ...
    @property
    def states(self) -> int: ...
    @property
    def outcomes(self) -> dict[str, float]: ...

def simulator_odds(
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    *,
    max_states: int = 10000000,
) -> odds: ...
def live_odds(
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    split_limit: float,
    *,
    max_states: int = 10000000,
) -> odds: ...
def base_unit_odds(
    base_units: Iterable[float],
    initial_balance: float,
    goal: float,
    max_loss: float,
    *,
    max_states: int = 10000000,
) -> list[tuple[float, odds | None]]: ...
def smallest_loss_limit(
    chance: float,
    base_unit: float,
    initial_balance: float,
    goal: float,
    split_limit: float,
    *,
    max_states: int = 10000000,
) -> tuple[float, odds] | None: ...
def largest_goal(
    chance: float,
    base_unit: float,
    initial_balance: float,
    max_loss: float,
    split_limit: float,
    *,
    max_states: int = 10000000,
) -> tuple[float, odds] | None: ...
def live_length(
    probabilities: Sequence[float],
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    split_limit: float,
    *,
    max_states: int = 10000000,
) -> tuple[int, ...]: ...
