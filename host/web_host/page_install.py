"""The host page with the strategy installed: a copy of the stand-ins' page
files into which the installer module, copied beside them, installs "Rudovo
Zeri" when it is imported from there, as a host imports it beside its page."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
from pathlib import Path

from web_host.locations import PAGE_FILES, STAND_INS_DIR, module_dir

INSTALLER = "Add_strategy_Tandem_Chip"
STRATEGY = "Rudovo Zeri"


class InstallFailed(RuntimeError):
    """The installer printed a failure, or the page lacks the strategy."""


def install_page(page_dir):
    """Copies the host's page into `page_dir` and installs the strategy into
    the copy. Returns `page_dir`."""
    page_dir = Path(page_dir)
    page_dir.mkdir(parents=True, exist_ok=True)
    for name in PAGE_FILES:
        shutil.copyfile(STAND_INS_DIR / name, page_dir / name)
    installers = sorted(module_dir().glob(f"{INSTALLER}.*"))
    if not installers:
        raise InstallFailed(f"no {INSTALLER} module in {module_dir()}: run scripts/setup-env")
    for module in installers:
        shutil.copyfile(module, page_dir / module.name)
    check_installed(page_dir, _import_installer(page_dir))
    return page_dir


def check_installed(page_dir, printed):
    """`InstallFailed` unless the installer printed nothing (it prints only
    failures) and the page in `page_dir` offers the strategy."""
    page = (Path(page_dir) / "index.html").read_text()
    if printed.strip() or f'<option value="{STRATEGY}">' not in page:
        raise InstallFailed(f"the installation into {page_dir} failed:\n{printed}")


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
