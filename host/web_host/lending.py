"""Names the host lends to the strategy module for the length of one job.

The strategy module looks up its module-level names (`time`, `random`,
`Trend_Plot`, `random_split`, `Tandem_Chip_Simulator`, ...) each time it uses
them, so that a host can put its own in their place. `lent(module, **names)`
is the one way this host does it: the names are set for the block and put
back when it ends, whatever happened. A session and a calculation may run at
once, each lending its own names; a name is lent to one block at a time.
"""

import contextlib
import threading

_lock = threading.Lock()
_lent = set()  # (id(module), name) of the names lent now


@contextlib.contextmanager
def lent(module, **names):
    """Sets `names` on `module` for the block and restores them after it."""
    keys = {(id(module), name) for name in names}
    with _lock:
        taken = sorted(name for key, name in keys if key in _lent)
        if taken:
            raise RuntimeError(
                f"{', '.join(taken)} of {getattr(module, '__name__', 'the module')} are lent already"
            )
        saved = {name: getattr(module, name) for name in names}
        for name, value in names.items():
            setattr(module, name, value)
        _lent.update(keys)
    try:
        yield module
    finally:
        with _lock:
            for name, value in saved.items():
                setattr(module, name, value)
            _lent.difference_update(keys)
