"""Builds the frozen host with PyInstaller (`scripts/freeze-host`): a
one-folder bundle and a one-file program, and on request one-folder bundles
that lack a module.

The bundles are kept under build/frozen/KEY/, where KEY is a digest of all
that goes into them: the host's files (stand-ins, page, web host, this
folder), the modules' files, the freezer's and the libraries' versions, and
the interpreter's. An unchanged tree gets the bundles it already has; a
changed one builds them anew in a new folder and drops the old one.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import importlib.metadata
import importlib.util
import json
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

HOST = Path(__file__).resolve().parent.parent
ROOT = HOST.parent
MODULES = ("Tandem_Chip", "Add_strategy_Tandem_Chip", "Tandem_Chip_Odds")
# The distributions whose files go into a bundle, beside the interpreter.
DISTRIBUTIONS = ("pyinstaller", "pyinstaller-hooks-contrib", "matplotlib", "numpy", "pillow")
ONEDIR = "tandem-host"
ONEFILE = "tandem-host-onefile"


def module_files(modules_dir):
    """The three modules' files: in `modules_dir`, or where this Python
    imports them from (the installed ones)."""
    if modules_dir is not None:
        found = [
            p
            for m in MODULES
            for p in sorted(Path(modules_dir).glob(f"{m}.*"))
            if p.suffix in (".so", ".pyd")
        ]
    else:
        specs = [importlib.util.find_spec(m) for m in MODULES]
        found = [Path(s.origin) for s in specs if s is not None]
    names = {p.name.split(".")[0] for p in found}
    missing = [m for m in MODULES if m not in names]
    if missing:
        where = modules_dir or "this Python's installed packages"
        raise SystemExit(
            f"freeze-host: no {', '.join(missing)} in {where}: "
            "run scripts/setup-env (or pip install .)"
        )
    return found


def host_files():
    return sorted(
        p
        for p in HOST.rglob("*")
        if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"
    )


def content_key(modules):
    digest = hashlib.sha256()

    def add(label, data):
        digest.update(f"{label}\0{len(data)}\0".encode())
        digest.update(data)

    for path in host_files():
        add(str(path.relative_to(HOST)), path.read_bytes())
    for path in sorted((ROOT / "tandem_chip_pyinstaller").glob("*.py")):  # the modules' hooks
        add(path.name, path.read_bytes())
    for path in modules:
        add(path.name, path.read_bytes())
    for name in DISTRIBUTIONS:
        add(name, importlib.metadata.version(name).encode())
    add("python", f"{sys.version} {platform.platform()}".encode())
    return digest.hexdigest()[:16]


def bundle_paths(folder, without):
    """Where each bundle's program lies, by its name."""
    dist = folder / "dist"
    exe = ".exe" if os.name == "nt" else ""
    paths = {"onedir": dist / ONEDIR / (ONEDIR + exe), "onefile": dist / (ONEFILE + exe)}
    for module in without:
        name = f"{ONEDIR}-without-{module}"
        paths[f"without:{module}"] = dist / name / (name + exe)
    return paths


@contextlib.contextmanager
def locked(folder):
    """One build at a time in `folder`, across processes."""
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / ".lock", "w") as lock:
        try:
            import fcntl
        except ImportError:  # not POSIX: no lock
            yield
            return
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def build(folder, wanted, modules_dir):
    """Runs PyInstaller on bundles.py for the bundles in `wanted`, which are
    missing; the ones that are there stay."""
    work = folder / "work"
    work.mkdir(parents=True, exist_ok=True)
    # PyInstaller takes its build file by its suffix.
    build_file = work / "bundles.spec"
    shutil.copyfile(HOST / "frozen" / "bundles.py", build_file)
    command = [
        sys.executable,
        "-m",
        "PyInstaller",
        "--noconfirm",
        "--log-level",
        "WARN",
        "--distpath",
        str(folder / "dist"),
        "--workpath",
        str(work),
        str(build_file),
        "--",
        "--host",
        str(HOST),
    ]
    if modules_dir is not None:
        command += ["--modules", str(modules_dir)]
    for what in wanted:
        command += ["--make", what]
    started = time.monotonic()
    # Its output is shown when it fails.
    proc = subprocess.run(
        command, cwd=work, text=True, capture_output=True, stdin=subprocess.DEVNULL
    )
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout + proc.stderr)
        raise SystemExit(f"freeze-host: PyInstaller failed ({proc.returncode})")
    return time.monotonic() - started


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="scripts/freeze-host",
        description="Build the reference host into a one-folder bundle and a one-file "
        "program (PyInstaller), unless the same tree built them before.",
    )
    source = parser.add_mutually_exclusive_group()
    source.add_argument(
        "--modules",
        type=Path,
        help="folder of the built modules (TANDEM_MODULE_DIR, else build/modules)",
    )
    source.add_argument(
        "--installed",
        action="store_true",
        help="the modules installed in the set-up's Python (pip install .)",
    )
    parser.add_argument(
        "--without",
        action="append",
        default=[],
        metavar="MODULE",
        help="also a one-folder bundle that lacks MODULE (for the tests)",
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=ROOT / "build" / "frozen",
        help="folder of the kept bundles (build/frozen)",
    )
    parser.add_argument(
        "--manifest", type=Path, help="also write the bundles' paths as JSON into this file"
    )
    args = parser.parse_args(argv)

    modules_dir = (
        None
        if args.installed
        else (
            args.modules or Path(os.environ.get("TANDEM_MODULE_DIR") or ROOT / "build" / "modules")
        )
    )
    modules_dir = modules_dir and modules_dir.resolve()
    key = content_key(module_files(modules_dir))
    folder = args.out.resolve() / key
    paths = bundle_paths(folder, args.without)
    with locked(args.out.resolve()):
        # What a build completed; a bundle that an interrupted build left is made again.
        stamp = folder / "built.json"
        done = set(json.loads(stamp.read_text())) if stamp.is_file() else set()
        wanted = [what for what, path in paths.items() if what not in done or not path.is_file()]
        seconds = None
        if wanted:
            stamp.unlink(missing_ok=True)
            seconds = build(folder, wanted, modules_dir)
            stamp.write_text(json.dumps(sorted(done | set(wanted))))
        for other in args.out.resolve().iterdir():
            if other.is_dir() and other != folder:
                shutil.rmtree(other, ignore_errors=True)
        manifest = {
            "key": key,
            "built": wanted,
            "build_seconds": seconds,
            "bundles": {what: str(path) for what, path in paths.items()},
        }
        if args.manifest:
            args.manifest.write_text(json.dumps(manifest, indent=1))
    verb = f"built in {seconds:.0f} s" if wanted else "unchanged, kept"
    print(f"frozen host {key}: {verb}")
    for what, path in paths.items():
        print(f"  {what + ':':<{max(map(len, paths)) + 1}} {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
