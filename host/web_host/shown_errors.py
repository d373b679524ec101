"""An error as the host shows and stores it: one line, its kind and its
words, and no path of this machine (a path is cut to its last part)."""

import os
import re

# A quoted or bare absolute path: POSIX, a drive letter, or a share; never
# the "//" of an address such as smtp://host:port.
_PATH = re.compile(
    r"""(?<![\w./\\])(?!(?<=:)//)(?P<quote>['"]?)"""
    r"""(?P<path>(?:/|[A-Za-z]:[\\/]|\\\\)[^'"\s]*)(?P=quote)"""
)


def _last_part(found):
    path = found.group("path").rstrip("/\\")
    name = re.split(r"[\\/]", path)[-1] if path else ""
    quote = found.group("quote")
    return f"{quote}{name or '…'}{quote}"


def without_paths(text):
    """`text` on one line, each path in it cut to its last part."""
    return " ".join(_PATH.sub(_last_part, text).split())


def error_text(error):
    """`Kind: words`, on one line, without the paths the words may hold;
    an error that is a player's line already (`player_line`), its words."""
    if getattr(error, "player_line", False):
        return without_paths(str(error))
    if isinstance(error, OSError) and error.strerror:
        words = error.strerror
        if error.filename is not None:
            name = os.path.basename(os.fspath(error.filename).rstrip("/\\"))
            words += f": {name or '…'}"
    else:
        words = str(error)
    words = without_paths(words)
    return f"{type(error).__name__}: {words}" if words else type(error).__name__
