"""scripts/configure, through which scripts/setup-env configures every build
folder: a folder ends up with exactly the options asked for, whatever it was
configured with before, and is left alone when they did not change."""

import re
import subprocess

from conftest import ROOT, build_independent


def configure(folder, *options):
    proc = subprocess.run(
        [str(ROOT / "scripts" / "configure"), str(folder), "-G", "Ninja", *options],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    cache = (folder / "CMakeCache.txt").read_text()
    return dict(re.findall(r"^(\w+):\w+=(.*)$", cache, re.M))


@build_independent
def test_an_existing_folder_takes_a_changed_or_dropped_option(tmp_path):
    folder = tmp_path / "build"
    assert configure(folder, "-DTANDEM_PROBE=OFF")["TANDEM_PROBE"] == "OFF"
    before = (folder / "CMakeCache.txt").stat().st_mtime_ns
    configure(folder, "-DTANDEM_PROBE=OFF")
    assert (folder / "CMakeCache.txt").stat().st_mtime_ns == before, "reconfigured for nothing"
    # A flag changed and the option left out: the option is back to its default.
    cache = configure(folder, "-DCMAKE_CXX_FLAGS=-DTANDEM_MARK")
    assert (cache["CMAKE_CXX_FLAGS"], cache["TANDEM_PROBE"]) == ("-DTANDEM_MARK", "ON")
    # CMake found the interpreter as every script does.
    found = subprocess.run(
        [str(ROOT / "scripts" / "find-python")], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert cache["_Python_EXECUTABLE"] == found
