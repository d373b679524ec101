// The whole road in headless Chromium: the web host installs the strategy into
// a copy of the host page and serves it; it refuses requests without the
// page's token; the page asks for the module's goal probability and optimal
// base unit, refuses bad input, starts a session on Custom Split 7 and 10 and
// shows its outcome, which the SQLite records and the e-mail report must match.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";
import { startWebHost, stopWebHost } from "./web_host_process.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const python = process.env.TANDEM_TEST_PYTHON || "python3";
const screenshots = join(root, "build", "screenshots");

// A repeatable wheel and table, a short table of base units, and amounts for
// which 10000 simulated sessions take a moment.
const scratch = mkdtempSync(join(tmpdir(), "web-host-"));
const environment = {
    ...process.env,
    APPDATA: join(scratch, "appdata"),
    TANDEM_WHEEL_SEED: "11",
    TANDEM_TABLE_SEED: "5",
    TANDEM_TABLE_CHIPS: "0.5,1,2",
    TANDEM_SMTP_HOST: "",
};
const userData = join(environment.APPDATA, "Orvane_Roulette");
const AMOUNTS = { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "20" };

let server;
let url;
let browser;
let page;
const pageErrors = [];

function startHost() {
    const started = startWebHost(environment, join(scratch, "runs"));
    server = started.server;
    return started.address;
}

function helper(...args) {
    return JSON.parse(
        execFileSync(python, [join(here, "host_records.py"), ...args], {
            env: environment,
            encoding: "utf8",
        })
            .trim()
            .split("\n")
            .at(-1),
    );
}

async function fillSession({ first = "7", second = "10", amounts = AMOUNTS } = {}) {
    await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
    await page.fill("#to_addr", "player@example.org");
    await page.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Custom");
    await page.selectOption("#option_menu_tandem_chip_first_number", first);
    await page.selectOption("#option_menu_tandem_chip_second_number", second);
    for (const [name, value] of Object.entries(amounts)) {
        await page.fill(`#${name}`, value);
    }
}

async function estimate(button, output) {
    await page.click(button);
    await page.waitForFunction(
        (selector) =>
            ["finished", "failed", "refused"].includes(
                document.querySelector(selector).dataset.state,
            ),
        output,
    );
    return page.$eval(output, (o) => ({
        text: o.textContent,
        state: o.dataset.state,
        announcement: o.dataset.announcement,
    }));
}

before(async () => {
    url = await startHost();
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(url);
    mkdirSync(screenshots, { recursive: true });
});

after(async () => {
    await browser?.close();
    await stopWebHost(server);
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page raised errors");
});

describe("the web host's page", () => {
    test("the installed page offers Rudovo Zeri and the estimates", async () => {
        const strategies = await page.$$eval("#option_menu_strategy option", (os) =>
            os.map((o) => o.value),
        );
        assert.ok(strategies.includes("Rudovo Zeri"));
        assert.equal(await page.isVisible("#goal_probability_button"), true);
        assert.equal(await page.isVisible("#session_panel"), false);
    });

    test("a request without the page's token, or not of JSON, is refused and starts nothing", async () => {
        const answers = await page.evaluate(
            async (form) => {
                const send = (headers) =>
                    fetch("/api/form", {
                        method: "POST",
                        headers,
                        body: JSON.stringify(form),
                    }).then(async (response) => [response.status, (await response.json()).error]);
                const token = document.querySelector('meta[name="tandem-host-token"]').content;
                return [
                    await send({ "Content-Type": "text/plain" }),
                    await send({ "Content-Type": "application/json" }),
                    await send({
                        "Content-Type": "application/json",
                        "X-Tandem-Token": token + "x",
                    }),
                ];
            },
            {
                option_menu_strategy: "Rudovo Zeri",
                option_menu_tandem_chip: "Rudovo Zeri Random",
                ...AMOUNTS,
            },
        );
        assert.deepEqual(
            answers.map(([status]) => status),
            [415, 403, 403],
        );
        answers.forEach(([, error]) => assert.match(error, /^[^\n]+$/));
        const state = await (await page.request.get(new URL("/api/session", url).href)).json();
        assert.deepEqual(state, { state: "idle" });
        assert.equal(helper("records", userData).form_data, null, "no form was saved");
    });

    test("a loss limit below the base unit is refused on the page and changes nothing", async () => {
        await fillSession({ amounts: { ...AMOUNTS, max_loss: "0.5" } });
        await page.click("#start_session");
        await page.waitForFunction(() => document.getElementById("form_status").textContent !== "");
        assert.equal(
            await page.textContent("#form_status"),
            "The loss limit must not be below the base unit.",
        );
        assert.equal(await page.$eval("#form_status", (e) => e.classList.contains("error")), true);
        assert.equal(await page.isVisible("#session_panel"), false);
        assert.equal(helper("records", userData).form_data, null, "no form was saved");
        const refused = await estimate("#goal_probability_button", "#goal_probability");
        assert.deepEqual(
            [refused.state, refused.text],
            ["refused", "The loss limit must not be below the base unit."],
        );
    });

    test(
        "the estimates are the module's; Custom Split 7 and 10 plays to its outcome, " +
            "which the records and the report match",
        async () => {
            await fillSession();
            const expected = helper("estimates", ...Object.values(AMOUNTS));
            const probability = await estimate("#goal_probability_button", "#goal_probability");
            const pct = (value) => Number(value).toFixed(2) + " %";
            assert.deepEqual(
                { ...probability, text: probability.text.split(" ± ")[0] },
                {
                    text: pct(expected.percentage),
                    state: "finished",
                    announcement: "Please wait while calculating the probability ...",
                },
            );
            const optimal = await estimate("#optimal_base_unit_button", "#optimal_base_unit");
            assert.deepEqual(
                { ...optimal, text: optimal.text.split(" ± ")[0] },
                {
                    text: `${Number(expected.optimal[0]).toFixed(2)} EUR: ${pct(expected.optimal[1])}`,
                    state: "finished",
                    announcement: "Please wait while calculating the optimal base unit ...",
                },
            );
            assert.notEqual(expected.percentage, "0.0", "amounts whose estimate says something");

            await page.screenshot({
                path: join(screenshots, "web_host_before_session.png"),
                fullPage: true,
            });
            await page.click("#start_session");
            await page.waitForSelector("#session_panel[data-state=finished]", { timeout: 60000 });
            await page.waitForFunction(() => {
                const plot = document.getElementById("trend_plot");
                return plot.complete && plot.naturalWidth > 0;
            });
            await page.screenshot({
                path: join(screenshots, "web_host_after_session.png"),
                fullPage: true,
            });

            const shown = await page.evaluate(() =>
                Object.fromEntries(
                    [
                        "form_status",
                        "outcome",
                        "final_balance",
                        "ledger_balance",
                        "session_split",
                    ].map((id) => [id, document.getElementById(id).textContent]),
                ),
            );
            assert.equal(shown.form_status, "Session settings saved.");
            assert.ok(
                ["Won", "Lost", "Table Limit", "Tied"].includes(shown.outcome),
                shown.outcome,
            );
            assert.equal(shown.session_split, "Custom Split: 7 and 10");
            assert.match(shown.final_balance, /^[0-9]+\.[0-9]{2} EUR$/);
            assert.equal(shown.final_balance, shown.ledger_balance);

            const stored = helper("records", userData);
            assert.equal(stored.form_data, "", "the session emptied the saved form");
            assert.equal(stored.sessions.length, 1);
            const session = stored.sessions[0];
            assert.deepEqual(
                [
                    session.casino,
                    session.strategy,
                    session.base_unit,
                    session.initial_balance,
                    session.goal,
                    session.result,
                    session.balance,
                ],
                ["Lucky Harbor", "Rudovo Zeri", "1", "100", "20", shown.outcome, session.balance],
            );
            assert.equal(`${Number(session.balance).toFixed(2)} EUR`, shown.final_balance);
            const [spins, balances] = stored.lists;
            assert.equal(spins.length, balances.length);
            assert.equal(String(balances.at(-1)), session.balance);
            assert.equal(stored.reports.length, 1);
            const report = stored.reports[0];
            assert.equal(
                report.subject,
                `Rudovo Zeri at Lucky Harbor, Auto Roulette: ${shown.outcome}`,
            );
            assert.match(
                report.body,
                new RegExp(`^Final balance: ${Number(session.balance).toFixed(2)} EUR$`, "m"),
            );
            assert.match(report.body, /^Base unit: 1\.00 EUR$/m);
            assert.match(report.body, /^Split: Custom Split: 7 and 10$/m);
            assert.match(report.body, /^Loss limit: 20\.00 EUR$/m);
            assert.match(report.body, /^Why it ended: .+$/m);
            assert.deepEqual(report.attachments, ["image/png"]);

            // The page's links reach the same record and report through the host.
            const record = await (
                await page.request.get(new URL("/session/record", url).href)
            ).json();
            assert.deepEqual(record.session, session);
            assert.deepEqual(record.balances, balances);
            assert.doesNotMatch(JSON.stringify(record), /sqlite3|appdata/, "no path of the server");
            const mail = await (
                await page.request.get(new URL("/session/report", url).href)
            ).text();
            assert.match(
                mail,
                new RegExp(`Rudovo Zeri at Lucky Harbor, Auto Roulette: ${shown.outcome}`),
            );
        },
    );

    test("a second start while a session runs is refused and changes nothing", async () => {
        await fillSession({ first: "0", second: "3" });
        await page.selectOption("#table_speed", "1");
        await page.click("#start_session");
        await page.waitForSelector("#session_panel[data-state=running]");
        const running = await (await page.request.get(new URL("/api/session", url).href)).json();
        await page.fill("#goal", "30");
        assert.equal(await page.isDisabled("#start_session"), true, "Start waits for the session");
        // Another page's start, as the page would send it, is refused all the same.
        const [status, error] = await page.evaluate(async () => {
            const form = formFields(document.getElementById("session_form"));
            const response = await fetch("/api/form", {
                method: "POST",
                headers: postHeaders(),
                body: JSON.stringify(form),
            });
            return [response.status, (await response.json()).error];
        });
        assert.deepEqual(
            [status, error],
            [409, "A session is already running: wait for its outcome or stop it."],
        );
        const still = await (await page.request.get(new URL("/api/session", url).href)).json();
        assert.deepEqual(
            [still.id, still.state, still.goal, still.split],
            [running.id, "running", "20", [0, 3]],
        );
        assert.notEqual(helper("records", userData).form_data.includes('"goal": "30"'), true);
        await page.click("#stop_session");
        await page.waitForSelector("#session_panel[data-state=finished]", { timeout: 30000 });
        assert.equal(await page.textContent("#outcome"), "Stopped");
    });
});
