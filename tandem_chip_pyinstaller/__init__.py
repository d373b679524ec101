"""The freezer's hooks for the three modules, found through the wheel's
`pyinstaller40` entry point. The modules are C extensions: what they import
when they run is invisible to the freezer's analysis, which reads Python
code only. Each `hook-NAME.py` here names it, so a program frozen with the
installed modules needs no list of its own."""

from pathlib import Path


def get_hook_dirs() -> list[str]:
    return [str(Path(__file__).resolve().parent)]
