# The types of the strategy module's functions. Amounts are the host's
# numbers, ints or floats alike; what the host hands through unchanged
# (its identifiers, its opaque `version`, a switch read by its truth value)
# is any object. tests/test_stubs.py holds this file against the module.
from collections.abc import Mapping, Sequence
from typing import Any, Literal

from _typeshed import StrOrBytesPath

def read_data_from_file(file_path: StrOrBytesPath) -> Any: ...
def process_data(data: Mapping[str, Any]) -> tuple[Any, Any, Any]: ...
def random_split() -> tuple[int, int]: ...
def Tandem_Chip_Strategy(
    casino: object,
    table: object,
    currency: object,
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    number: int | Sequence[Any],
    to_addr: str,
    version: object,
    liveStats: object,
) -> None: ...
def Tandem_Chip_Simulator(
    base_unit: float, initial_balance: float, goal: float, max_loss: float
) -> Literal["yes", "no"]: ...
def Tandem_Chip_Percentage(
    base_unit: float, initial_balance: float, goal: float, max_loss: float, already_checked: object
) -> float: ...
def Tandem_Chip_Optimal_Base_Unit(
    casino: object,
    table: object,
    currency: object,
    initial_balance: float,
    goal: float,
    max_loss: float,
) -> tuple[float, float]: ...
