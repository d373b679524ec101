// How soon the page's exact odds follow what a player types, in Chromium: the
// web host at its default table, the page at 1100 px with "Rudovo Zeri" and a
// random split chosen; for each session below, the amount is typed key by
// key, as a player types it (80 ms between keys), and the time is taken in
// the page from the last key to the moment the odds shown are of the new
// amounts. Each wait is split where it goes: before the page asks the host
// (the page's own wait for the typing to end), the host's answer, and the
// drawing of it. Run it with `bench/run_page` (options: `--rounds N`,
// `--key-delay MS`).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium } from "../tests/browser/chromium.mjs";
import { startWebHost, stopWebHost } from "../tests/browser/web_host_process.mjs";

const KEY_DELAY_MS = argument("--key-delay", 80);
const TARGET_MS = 300;
// Sessions a player types at the default table, amounts up to 10,000: the
// field typed, and the form's four amounts once it is typed.
const CASES = [
    ["goal", { base_unit: "0.1", initial_balance: "100", goal: "150", max_loss: "50" }],
    ["goal", { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "20" }],
    ["max_loss", { base_unit: "1", initial_balance: "1000", goal: "500", max_loss: "500" }],
    [
        "initial_balance",
        { base_unit: "5", initial_balance: "9000", goal: "2000", max_loss: "9000" },
    ],
    ["goal", { base_unit: "2", initial_balance: "5000", goal: "2500", max_loss: "5000" }],
    ["max_loss", { base_unit: "1", initial_balance: "5000", goal: "1000", max_loss: "2500" }],
    ["goal", { base_unit: "10", initial_balance: "10000", goal: "10000", max_loss: "10000" }],
];

function argument(name, fallback) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? Number(process.argv[at + 1]) : fallback;
}

// In the page: the time of the last key; each request for the odds or the
// plan, with the time it was asked, answered and the four amounts it was
// answered for; and each time the odds or the plan panel shows an answer.
function watchThePage() {
    window.oddsTimes = { key: 0, requests: [], shown: [] };
    document.addEventListener("keydown", () => (window.oddsTimes.key = performance.now()), true);
    const fetched = window.fetch;
    window.fetch = function (path, options) {
        const kind = { "/api/odds": "odds", "/api/plan": "plan" }[String(path)];
        const answer = fetched.call(this, path, options);
        if (kind) {
            const request = { kind, asked: performance.now() };
            window.oddsTimes.requests.push(request);
            answer.then((response) => {
                request.answered = performance.now();
                response
                    .clone()
                    .json()
                    .then((body) => {
                        const amounts =
                            kind === "odds"
                                ? body.arguments
                                : [body.base_unit, body.balance, body.goal, body.max_loss];
                        request.amounts = (amounts || []).map(Number).join(" / ");
                    });
            });
        }
        return answer;
    };
    const seen = (kind, id) => {
        const panel = document.getElementById(id);
        if (panel && !panel.classList.contains("stale") && !panel.classList.contains("hidden")) {
            window.oddsTimes.shown.push({ kind, at: performance.now() });
        }
    };
    document.addEventListener("DOMContentLoaded", () => {
        new MutationObserver(() => {
            seen("odds", "exact_odds");
            seen("plan", "plan_panel");
        }).observe(document.body, {
            childList: true,
            subtree: true,
            attributes: true,
            attributeFilter: ["class"],
        });
    });
}

async function typeCase(page, field, amounts) {
    for (const [name, value] of Object.entries(amounts)) {
        if (name !== field) await page.fill(`#${name}`, value);
    }
    await page.fill(`#${field}`, "");
    await page.waitForTimeout(600); // the odds of the form without it have come
    await page.evaluate(() => {
        window.oddsTimes.requests = [];
        window.oddsTimes.shown = [];
    });
    await page.focus(`#${field}`);
    await page.keyboard.type(amounts[field], { delay: KEY_DELAY_MS });
    const want = ["base_unit", "initial_balance", "goal", "max_loss"]
        .map((name) => Number(amounts[name]))
        .join(" / ");
    // The time each kind of answer for these amounts was first shown.
    const found = () =>
        page.evaluate((want) => {
            const times = window.oddsTimes;
            const result = {};
            for (const kind of ["odds", "plan"]) {
                const request = times.requests.find((r) => r.kind === kind && r.amounts === want);
                const shown =
                    request && times.shown.find((s) => s.kind === kind && s.at >= request.answered);
                if (!shown) return null;
                result[kind] = { ...request, shown: shown.at };
            }
            return { key: times.key, ...result };
        }, want);
    const deadline = Date.now() + 10000;
    let times;
    while (!(times = await found())) {
        if (Date.now() > deadline) throw new Error(`no odds and plan shown for ${want}`);
        await page.waitForTimeout(20);
    }
    return {
        total: times.odds.shown - times.key,
        waited: times.odds.asked - times.key,
        host: times.odds.answered - times.odds.asked,
        drawn: times.odds.shown - times.odds.answered,
        plan: times.plan.shown - times.key,
    };
}

// The host keeps the odds it has worked out: each round plays a session of its
// own (the balance a cent higher, or the goal when the balance is typed), so
// that every answer is worked out afresh, as for a player typing.
function fresh(amounts, field, round) {
    const other = field === "initial_balance" ? "goal" : "initial_balance";
    const cents = Math.round(100 * Number(amounts[other])) + round;
    return { ...amounts, [other]: (cents / 100).toFixed(2) };
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
    const rounds = argument("--rounds", 5);
    const scratch = mkdtempSync(join(tmpdir(), "page-odds-"));
    const environment = { ...process.env, APPDATA: join(scratch, "appdata") };
    const { server, address } = startWebHost(environment, join(scratch, "runs"));
    let browser;
    try {
        const url = await address;
        browser = await launchChromium();
        const page = await browser.newPage({ viewport: { width: 1100, height: 1000 } });
        await page.addInitScript(watchThePage);
        await page.goto(url);
        await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
        await page.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Random");
        await page.waitForSelector("#exact_goal");
        console.log(
            `From the last key to the odds of the amounts typed (${KEY_DELAY_MS} ms between ` +
                `keys), median of ${rounds}, in ms:\n`,
        );
        console.log(
            "| session (typed) | to the odds | page waits | host answers | drawn | to the plan |",
        );
        console.log("|---|---:|---:|---:|---:|---:|");
        const worst = { total: 0, plan: 0 };
        for (const [field, amounts] of CASES) {
            const runs = [];
            for (let round = 0; round < rounds; round++) {
                runs.push(await typeCase(page, field, fresh(amounts, field, round)));
            }
            const figure = (key) => median(runs.map((run) => run[key]));
            for (const key of Object.keys(worst)) {
                worst[key] = Math.max(worst[key], ...runs.map((run) => run[key]));
            }
            const typed = Object.entries(amounts)
                .map(([name, value]) => (name === field ? `**${value}**` : value))
                .join(" / ");
            console.log(
                `| ${typed} | ${figure("total").toFixed(0)} | ${figure("waited").toFixed(0)} | ` +
                    `${figure("host").toFixed(0)} | ${figure("drawn").toFixed(0)} | ` +
                    `${figure("plan").toFixed(0)} |`,
            );
        }
        console.log(
            `\nworst of all: ${worst.total.toFixed(0)} ms to the odds, ${worst.plan.toFixed(0)} ms ` +
                `to the plan (aim: the odds within ${TARGET_MS} ms)`,
        );
    } finally {
        await browser?.close();
        await stopWebHost(server);
        rmSync(scratch, { recursive: true, force: true });
    }
}

await main();
