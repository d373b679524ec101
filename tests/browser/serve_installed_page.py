"""Installs the strategy into a copy of the reference host's page and serves it.

Copies the stand-ins' index.html, *.js and *.css (host/stand_ins/) into a new folder
together with the built installer module, imports the module there in a fresh
interpreter (the installation a host runs at start-up), then serves the folder
on 127.0.0.1. POST /api/form stands in for the host's saving of the form: it
records each JSON body, and GET /api/form answers with the bodies recorded so
far. The first line printed is a JSON object with the page's address and the
strategy module's split table, for the browser tests to check against.

Runs until its standard input closes.
"""

import glob
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(os.environ.get("TANDEM_MODULE_DIR", ROOT / "build" / "modules")).resolve()
STAND_INS_DIR = ROOT / "host" / "stand_ins"


def install_into(folder):
    page_files = [
        Path(p).name
        for pattern in ("*.js", "*.css")
        for p in glob.glob(str(STAND_INS_DIR / pattern))
    ]
    for name in ["index.html", *page_files]:
        shutil.copy(STAND_INS_DIR / name, folder / name)
    for module in MODULE_DIR.glob("Add_strategy_Tandem_Chip.*"):
        shutil.copy(module, folder / module.name)
    proc = subprocess.run(
        [sys.executable, "-c", "import Add_strategy_Tandem_Chip"],
        cwd=folder,
        env=dict(os.environ, PYTHONPATH=str(folder)),
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0 or proc.stdout:
        raise SystemExit(f"installation failed:\n{proc.stdout}{proc.stderr}")


def split_table():
    """The strategy module's own split table, as random_split hands it to random.choice."""
    sys.path[:0] = [str(MODULE_DIR), str(STAND_INS_DIR), str(ROOT / "host")]
    import Tandem_Chip

    Tandem_Chip.random = types.SimpleNamespace(choice=lambda table: table)
    return [list(split) for split in Tandem_Chip.random_split()]


def serve(folder, splits):
    posted = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(folder), **kwargs)

        def do_POST(self):
            if self.path != "/api/form":
                self.send_error(404)
                return
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            posted.append(json.loads(body))
            self.send_response(204)
            self.end_headers()

        def do_GET(self):
            if self.path != "/api/form":
                return super().do_GET()
            body = json.dumps(posted).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(
        json.dumps({"url": f"http://127.0.0.1:{server.server_port}/", "splits": splits}), flush=True
    )
    sys.stdin.read()
    server.shutdown()


def main():
    with tempfile.TemporaryDirectory(prefix="installed-page-") as folder:
        install_into(Path(folder))
        serve(Path(folder), split_table())


if __name__ == "__main__":
    main()
