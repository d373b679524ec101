// The web host as the browser tests start and stop it: `python -m web_host`
// on a free port, its run folders under `runsDir`, the address read from the
// line it prints when it serves.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const python = process.env.TANDEM_TEST_PYTHON || "python3";

// { server, address }: the child process, and a promise of the page's address
// that fails if the host exits first.
export function startWebHost(environment, runsDir) {
    const server = spawn(python, ["-m", "web_host", "--port", "0", "--run-dir", runsDir], {
        env: { ...environment, PYTHONPATH: join(root, "host") },
        stdio: ["ignore", "pipe", "inherit"],
    });
    const address = new Promise((resolve, reject) => {
        server.once("error", reject);
        server.once("exit", (code) => reject(new Error(`web host exited with ${code}`)));
        createInterface({ input: server.stdout }).on("line", (line) => {
            const found = line.match(/Serving the host page at (\S+)/);
            if (found) resolve(found[1]);
        });
    });
    return { server, address };
}

// Sends `signal` to a host still running and waits until it has exited; its
// early-exit check no longer applies.
export async function stopWebHost(server, signal = "SIGTERM") {
    if (!server || server.exitCode !== null) return;
    server.removeAllListeners("exit");
    const exited = new Promise((resolve) => server.once("exit", resolve));
    server.kill(signal);
    await exited;
}
