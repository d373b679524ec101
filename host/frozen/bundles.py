# The PyInstaller build of the frozen host. `freeze.py` runs it as PyInstaller's
# build file, with its options after "--"; from one analysis of the host it
# makes the bundles asked for:
#   onedir          a one-folder bundle: tandem-host/tandem-host, its files in
#                   tandem-host/_internal/ (sys._MEIPASS)
#   onefile         a one-file program, tandem-host-onefile, which unpacks
#                   into a new folder under the temporary folder at each start
#   without:NAME    the one-folder bundle less the module NAME (a module of the
#                   host or one of ours), to show what a bundle lacking it does
# PyInstaller runs this with its build classes (Analysis, PYZ, EXE, COLLECT)
# in its globals.
import argparse
import sys
from pathlib import Path

parser = argparse.ArgumentParser(prog="bundles")
parser.add_argument("--host", required=True, help="the host folder of the source tree")
parser.add_argument(
    "--modules", help="folder of the built modules; without it the ones installed in this Python"
)
parser.add_argument("--make", action="append", default=[], help="onedir, onefile, without:NAME")
options = parser.parse_args(sys.argv[1:])

host = Path(options.host)
stand_ins = host / "stand_ins"

# What the freezer cannot see by itself. It follows the import statements of
# Python code only, and what the modules (C extensions) import when they run
# is named by their own hooks (the package tandem_chip_pyinstaller): found
# through the entry point of the installed modules, or here, for modules
# from a build folder. What is left is the host's own.
MODULE_HOOKS = [] if options.modules is None else [str(host.parent / "tandem_chip_pyinstaller")]
HIDDEN_IMPORTS = [
    # Trend_Plot's PNG: a bare matplotlib Figure finds its Agg canvas by name
    # when it saves.
    "matplotlib.backends.backend_agg",
]

page_files = sorted(p for p in stand_ins.iterdir() if p.suffix in (".html", ".js", ".css"))
datas = [(str(p), ".") for p in page_files]
# The two files the installer edits, as built: the host puts them back at each
# start before it imports the installer.
datas += [(str(stand_ins / name), "page_as_shipped") for name in ("index.html", "scripts.js")]

a = Analysis(  # noqa: F821
    [str(host / "frozen" / "tandem_host.py")],
    pathex=[str(p) for p in (options.modules, stand_ins, host) if p],
    datas=datas,
    hiddenimports=HIDDEN_IMPORTS,
    hookspath=MODULE_HOOKS,
    # The trend plot draws off screen only: no GUI toolkit.
    hooksconfig={"matplotlib": {"backends": ["Agg"]}},
    excludes=["tkinter", "pytest", "aiosmtpd"],
)


def named(entry, module):
    """Whether a table entry of the analysis is the module `module`: a Python
    module by its name, an extension module by its file's."""
    name = entry[0]
    return name == module or name.split(".")[0] == module and entry[2] == "EXTENSION"


def one_folder(name, pure, binaries):
    exe = EXE(
        PYZ(pure),
        a.scripts,
        [],
        exclude_binaries=True,
        name=name,  # noqa: F821
        console=True,
        upx=False,
    )
    COLLECT(exe, binaries, a.datas, name=name, upx=False)  # noqa: F821


for what in options.make:
    if what == "onedir":
        one_folder("tandem-host", a.pure, a.binaries)
    elif what == "onefile":
        EXE(
            PYZ(a.pure),
            a.scripts,
            a.binaries,
            a.datas,
            [],  # noqa: F821
            name="tandem-host-onefile",
            console=True,
            upx=False,
            runtime_tmpdir=None,
        )
    elif what.startswith("without:"):
        module = what.split(":", 1)[1]
        pure = [e for e in a.pure if not named(e, module)]
        binaries = [e for e in a.binaries if not named(e, module)]
        if len(pure) + len(binaries) == len(a.pure) + len(a.binaries):
            raise SystemExit(f"bundles: no module {module} in the analysis")
        one_folder(f"tandem-host-without-{module}", pure, binaries)
    else:
        raise SystemExit(f"bundles: unknown bundle {what}")
