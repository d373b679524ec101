// The one browser launcher of the browser tests: the system's Chromium, from
// $CHROMIUM or found on PATH, never a downloaded build.
import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

export function findChromium() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const folder of (process.env.PATH || "").split(delimiter)) {
        for (const name of ["chromium", "chromium-browser"]) {
            const candidate = join(folder, name);
            try {
                accessSync(candidate, constants.X_OK);
                return candidate;
            } catch {
                // not in this folder
            }
        }
    }
    throw new Error("no chromium on PATH: install Debian's chromium or set CHROMIUM");
}

export function launchChromium() {
    const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
    // Chromium refuses its sandbox to root; anyone else keeps it.
    return chromium.launch({ executablePath: findChromium(), chromiumSandbox: !asRoot });
}
