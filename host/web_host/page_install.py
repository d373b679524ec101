"""The host page with the strategy installed: a copy of the stand-ins' page
files into which the installer module, copied beside them, installs "Rudovo
Zeri" when it is imported from there, as a host imports it beside its page;
and the installed page as the host serves it, read once, as bytes.

The page's encoding, in one place. The installer reads and rewrites
`index.html` and `scripts.js` with `open`'s defaults, so in the interpreter's
default text encoding: UTF-8 in UTF-8 mode, otherwise the locale's
(`locale.getencoding()`: ISO-8859-1 under en_US.ISO-8859-1, the ANSI code page
on Windows). Its blocks are ASCII and it writes back every other character as
it read it, so in any locale whose encoding reads the page files, the
installed files are the shipped UTF-8 bytes with the ASCII blocks among them.
The host never decodes them: it serves their bytes as they
are, and places its token between bytes. A locale whose encoding cannot read
them makes the installer print its failure, and the host does not start.
"""

import contextlib
import io
import os
import shutil
import subprocess
import sys
from pathlib import Path

from web_host.http.messages import CONTENT_TYPES
from web_host.locations import PAGE_FILES, STAND_INS_DIR, module_dir

INSTALLER = "Add_strategy_Tandem_Chip"
STRATEGY = "Rudovo Zeri"


class InstallFailed(RuntimeError):
    """The installer printed a failure, or the page lacks the strategy."""


def install_page(page_dir):
    """Copies the host's page into `page_dir` and installs the strategy into
    the copy. Returns the `InstalledPage` of `page_dir`."""
    page_dir = Path(page_dir)
    page_dir.mkdir(parents=True, exist_ok=True)
    for name in PAGE_FILES:
        shutil.copyfile(STAND_INS_DIR / name, page_dir / name)
    installers = sorted(module_dir().glob(f"{INSTALLER}.*"))
    if not installers:
        raise InstallFailed(f"no {INSTALLER} module in {module_dir()}: run scripts/setup-env")
    for module in installers:
        shutil.copyfile(module, page_dir / module.name)
    return installed_page(page_dir, _import_installer(page_dir))


def installed_page(page_dir, printed):
    """The `InstalledPage` of `page_dir`, read now; `InstallFailed` unless the
    installer printed nothing (it prints only failures) and the page offers
    the strategy."""
    page = InstalledPage(page_dir)
    if printed.strip() or f'<option value="{STRATEGY}">'.encode() not in page.files["index.html"]:
        raise InstallFailed(f"the installation into {page_dir} failed:\n{printed}")
    return page


class InstalledPage:
    """The page's files (`PAGE_FILES`) in `folder`, read once, as bytes: what
    the host serves, from memory, so that nothing that writes the folder
    later (another start of a one-folder bundle putting its page back and
    installing into it) changes what this run serves."""

    def __init__(self, folder):
        self.folder = Path(folder).resolve()
        self.files = {name: (self.folder / name).read_bytes() for name in PAGE_FILES}

    def index(self, head):
        """`index.html` with the ASCII text `head` placed before its
        `</head>`."""
        return self.files["index.html"].replace(b"</head>", head.encode("ascii") + b"</head>", 1)

    @staticmethod
    def content_type(name):
        return CONTENT_TYPES[Path(name).suffix]  # UTF-8, as shipped


def _import_installer(page_dir):
    """Imports the installer from `page_dir`; returns what it printed."""
    if INSTALLER in sys.modules:
        # One installation per process: a further page copy gets its own
        # process, as a host started again would.
        proc = subprocess.run(
            [sys.executable, "-c", f"import {INSTALLER}"],
            cwd=page_dir,
            env=dict(os.environ, PYTHONPATH=str(page_dir)),
            capture_output=True,
            text=True,
        )
        return proc.stdout + (proc.stderr if proc.returncode else "")
    captured = io.StringIO()
    sys.path.insert(0, str(page_dir))
    try:
        with contextlib.redirect_stdout(captured):
            __import__(INSTALLER)
    finally:
        sys.path.remove(str(page_dir))
    return captured.getvalue()
