// Another site open in the same browser as the host page, in headless
// Chromium: it frames the host page under a button of its own (the frame
// stays empty and a click there starts nothing), and it probes the host's
// records by URL with <img> and <script> (an existing session and a missing
// one look the same). Both from a foreign site (localhost on another port)
// and from another origin of the same site (127.0.0.1 on another port), to
// which the browser would send the host's cookie.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchChromium } from "./chromium.mjs";
import { startWebHost, stopWebHost } from "./web_host_process.mjs";

const scratch = mkdtempSync(join(tmpdir(), "foreign-site-"));
const environment = {
    ...process.env,
    APPDATA: join(scratch, "appdata"),
    TANDEM_TABLE_SEED: "5",
    TANDEM_TABLE_CHIPS: "0.5,1,2",
    TANDEM_SMTP_HOST: "",
};

let server;
let url;
let browser;
let context;
let page;
let foreign;
let foreignPort;
let sessionId;
const violations = [];

// The foreign site: /frame puts `target` in a near-invisible frame over a
// button; /probe loads each of `urls` as an image and as a script and lists
// what happened.
function foreignPage(request, response) {
    const query = new URL(request.url, "http://foreign").searchParams;
    let body;
    if (request.url.startsWith("/frame")) {
        body = `<!DOCTYPE html><title>Prize</title>
<button id="prize" style="position:absolute;left:0;top:0;width:1100px;height:900px">Claim your prize</button>
<iframe name="host" src="${query.get("target")}"
        style="position:absolute;left:0;top:0;width:1100px;height:900px;border:0;opacity:0.01"></iframe>`;
    } else {
        body = `<!DOCTYPE html><title>Probe</title><body><script>
const urls = ${JSON.stringify(query.getAll("url"))};
window.probed = Promise.all(urls.flatMap((url) => ["img", "script"].map((kind) =>
    new Promise((resolve) => {
        const element = document.createElement(kind);
        element.onload = () => resolve([url, kind, "load"]);
        element.onerror = () => resolve([url, kind, "error"]);
        element.src = url;
        document.body.appendChild(element);
    }))));
</script>`;
    }
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(body);
}

async function hostState() {
    return page.evaluate(async () => {
        const token = document.querySelector('meta[name="tandem-host-token"]').content;
        const read = async (path) =>
            (await fetch(path, { headers: { "X-Tandem-Token": token } })).json();
        return {
            session: (await read("/api/session")).state,
            sessions: (await read("/api/history")).sessions.length,
        };
    });
}

before(async () => {
    const started = startWebHost(environment, join(scratch, "runs"));
    server = started.server;
    url = await started.address;
    foreign = createServer(foreignPage);
    await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
    foreignPort = foreign.address().port;
    browser = await launchChromium();
    // One context for the host page and the other site: they share its cookies.
    context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
    page = await context.newPage();
    page.on("console", (message) => {
        if (/Content Security Policy/.test(message.text())) violations.push(message.text());
    });
    await page.goto(url);
    // One stored session with its plot, played on the host's own page.
    await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
    await page.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Custom");
    await page.selectOption("#option_menu_tandem_chip_first_number", "7");
    await page.selectOption("#option_menu_tandem_chip_second_number", "10");
    for (const [name, value] of Object.entries({
        base_unit: "1",
        initial_balance: "100",
        goal: "20",
        max_loss: "20",
    })) {
        await page.fill(`#${name}`, value);
    }
    await page.click("#start_session");
    await page.waitForSelector("#session_panel[data-state=finished]", { timeout: 60000 });
    await page.waitForFunction(
        () => document.getElementById("history_table").dataset.count === "1",
    );
    sessionId = await page.$eval("#history_rows tr", (row) => Number(row.dataset.sessionId));
});

after(async () => {
    await browser?.close();
    await stopWebHost(server);
    foreign?.close();
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(violations, [], "the host page broke its own content security policy");
});

describe("another site in the same browser", () => {
    test("the host's own page still loads its plot and its record page", async () => {
        const record = await context.newPage();
        await record.goto(new URL(`/history/${sessionId}`, url).href);
        await record.waitForFunction(() => document.querySelector("img")?.complete);
        assert.ok((await record.$eval("img", (image) => image.naturalWidth)) > 0);
        await record.close();
    });

    for (const [who, name] of [
        ["a foreign site", "localhost"],
        ["another origin of the same site", "127.0.0.1"],
    ]) {
        test(`a frame on ${who} shows nothing of the host page, and a click there starts nothing`, async () => {
            const foreignOrigin = `http://${name}:${foreignPort}`;
            const before = await hostState();
            const visitor = await context.newPage();
            await visitor.goto(`${foreignOrigin}/frame?target=${encodeURIComponent(url)}`);
            await visitor.waitForTimeout(300);
            const frame = visitor.frames().find((f) => f.name() === "host");
            assert.equal(
                (await frame.$("#start_session")) === null,
                true,
                "the host page was drawn in the frame",
            );
            const box = await page.$eval("#start_session", (button) => {
                const r = button.getBoundingClientRect();
                return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
            });
            for (const point of [box, { x: 550, y: 450 }]) {
                await visitor.mouse.click(point.x, point.y);
            }
            await visitor.waitForTimeout(300);
            assert.deepEqual(await hostState(), before);
            await visitor.close();
        });

        test(`records probed by URL from ${who} look the same whether they exist or not`, async () => {
            const foreignOrigin = `http://${name}:${foreignPort}`;
            const urls = [sessionId, 999].flatMap((id) =>
                [`/history/${id}/plot.png`, `/history/${id}`, `/history/${id}/record.json`].map(
                    (path) => new URL(path, url).href,
                ),
            );
            const visitor = await context.newPage();
            const query = urls.map((u) => `url=${encodeURIComponent(u)}`).join("&");
            await visitor.goto(`${foreignOrigin}/probe?${query}`);
            const probed = await visitor.evaluate(() => window.probed);
            const outcome = (id) =>
                probed
                    .filter(([u]) => new URL(u).pathname.split("/")[2] === String(id))
                    .map(([u, kind, result]) => [
                        new URL(u).pathname.replace(String(id), "N"),
                        kind,
                        result,
                    ]);
            assert.deepEqual(outcome(sessionId), outcome(999));
            assert.ok(
                probed.every(([, , result]) => result === "error"),
                JSON.stringify(probed),
            );
            await visitor.close();
        });
    }
});
