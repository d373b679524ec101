// What a player does with the host page, in headless Chromium: plays a
// session to its end, follows one at ten times real time, reloads the page in
// the middle of it and stops it; starts a long estimate, watches its progress,
// sees it in a second tab too and cancels it; and, after the
// host is stopped with a session running and started again, finds every
// session in the history, the interrupted one included. Screenshots go to
// build/screenshots/player_*.png.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";
import { startWebHost, stopWebHost } from "./web_host_process.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const screenshots = join(root, "build", "screenshots");
const scratch = mkdtempSync(join(tmpdir(), "player-"));
const environment = {
    ...process.env,
    APPDATA: join(scratch, "appdata"),
    TANDEM_TABLE_SEED: "5",
    TANDEM_TABLE_CHIPS: "0.5,1,2",
    TANDEM_SMTP_HOST: "",
    // The table's own timing, shorter: no start-up light, rounds of 22 s (2.2 s
    // at ten times real time), so that no test waits long for its rounds,
    // with a betting window (2 s at ten times) that a busy machine still meets.
    TANDEM_TABLE_LIGHT_SECONDS: "0",
    TANDEM_TABLE_WINDOW_SECONDS: "20",
    TANDEM_TABLE_SPIN_SECONDS: "2",
};
const AMOUNTS = { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "20" };
// Amounts whose estimate takes minutes: long enough to watch and cancel.
const LONG_ESTIMATE = {
    base_unit: "0.5",
    initial_balance: "10000",
    goal: "5000",
    max_loss: "5000",
};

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

// Ctrl-C, as a user stops the host in its terminal.
function stopHost(signal = "SIGINT") {
    return stopWebHost(server, signal);
}

async function snap(name, on = page) {
    await on.screenshot({ path: join(screenshots, `player_${name}.png`), fullPage: true });
}

async function fill(on, { split = ["7", "10"], amounts = AMOUNTS, speed = "virtual" } = {}) {
    await on.selectOption("#option_menu_strategy", "Rudovo Zeri");
    if (split === "random") {
        await on.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Random");
    } else {
        await on.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Custom");
        await on.selectOption("#option_menu_tandem_chip_first_number", split[0]);
        await on.selectOption("#option_menu_tandem_chip_second_number", split[1]);
    }
    for (const [name, value] of Object.entries(amounts)) {
        await on.fill(`#${name}`, value);
    }
    await on.selectOption("#table_speed", speed);
}

function texts(ids) {
    return page.evaluate(
        (list) =>
            Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])),
        ids,
    );
}

function historyRows(on = page) {
    return on.$$eval("#history_rows tr", (rows) =>
        rows.map((row) => ({
            id: Number(row.dataset.sessionId),
            cells: Array.from(row.cells).map((cell) => cell.textContent),
        })),
    );
}

// The number of sessions Past sessions lists, once it has read them.
async function historyCount(on = page) {
    await on.waitForFunction(() => document.getElementById("history_table").dataset.count);
    return Number(await on.getAttribute("#history_table", "data-count"));
}

async function historyReaches(count, on = page) {
    await on.waitForFunction(
        (wanted) => document.getElementById("history_table").dataset.count === String(wanted),
        count,
    );
}

async function runningSpins(minimum) {
    await page.waitForFunction(
        (least) =>
            document.getElementById("session_panel").dataset.state === "running" &&
            Number(document.getElementById("session_spins").textContent) >= least,
        minimum,
        { timeout: 60000 },
    );
}

before(async () => {
    url = await startHost();
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
    page.on("pageerror", (error) => pageErrors.push(error.message));
    page.on("response", (response) => {
        if (response.status() === 404) pageErrors.push(`404 for ${response.url()}`);
    });
    await page.goto(url);
    mkdirSync(screenshots, { recursive: true });
});

after(async () => {
    await browser?.close();
    await stopHost("SIGTERM");
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page raised errors or asked for what is not there");
});

describe("a player on the host page", () => {
    test(
        "a session plays to its end; the page says why it ended, that no report went out, " +
            "and lists it",
        async () => {
            assert.equal(await historyCount(), 0);
            assert.equal(
                await page.textContent("#history_status"),
                "No session has been played yet.",
            );
            await fill(page);
            await page.click("#start_session");
            await page.waitForSelector("#session_panel[data-state=finished]", { timeout: 60000 });
            await historyReaches(1);
            const shown = await texts([
                "outcome",
                "outcome_reason",
                "final_balance",
                "ledger_balance",
                "report_note",
                "session_amounts",
                "session_spins",
            ]);
            assert.ok(
                ["Won", "Lost", "Table Limit", "Tied"].includes(shown.outcome),
                shown.outcome,
            );
            assert.match(
                shown.outcome_reason,
                /^Why it ended: the (balance|next stake) of [0-9]+\.[0-9]{2} EUR /,
            );
            assert.match(shown.final_balance, /^[0-9]+\.[0-9]{2} EUR$/);
            assert.equal(shown.final_balance, shown.ledger_balance);
            assert.equal(shown.report_note, "no e-mail report: no address was given");
            assert.equal(await page.isVisible("#report_link"), false);
            assert.equal(
                shown.session_amounts,
                "base unit 1.00 EUR, balance 100.00 EUR, goal 20.00 EUR, loss limit 20.00 EUR",
            );
            const [row] = await historyRows();
            assert.deepEqual(row.cells.slice(1, 6), [
                "Custom Split: 7 and 10",
                "base unit 1.00 EUR, balance 100.00 EUR, goal 20.00 EUR, loss limit 20.00 EUR",
                shown.outcome,
                shown.session_spins,
                shown.final_balance,
            ]);
            // Each link named for its session, under a header of its own.
            const links = await page.$$eval(
                "#history_rows tr:first-child td.history-links a",
                (found) => found.map((link) => [link.textContent, link.getAttribute("aria-label")]),
            );
            const when = row.cells[0];
            assert.deepEqual(links, [
                ["Record", `Record of the session of ${when}`],
                ["Plot", `Plot of the session of ${when}`],
                ["CSV", `CSV of the session of ${when}`],
            ]);
            assert.deepEqual(
                await page.$$eval("#history_table thead th", (found) =>
                    found.map((header) => header.textContent),
                ),
                [
                    "When",
                    "Split",
                    "Amounts",
                    "Outcome",
                    "Rounds",
                    "Final balance",
                    "Record and files",
                ],
            );
            await snap("finished");
        },
    );

    test(
        "a session at ten times real time shows its drawn split and the table's phase, " +
            "survives a reload and stops",
        async () => {
            const before = await historyCount();
            await fill(page, {
                split: "random",
                amounts: { ...AMOUNTS, goal: "50", max_loss: "50" },
                speed: "10",
            });
            await page.click("#start_session");
            await runningSpins(1);
            assert.match(
                await page.textContent("#session_split"),
                /^Random Split: [0-9]+ and [0-9]+/,
            );
            assert.match(
                await page.textContent("#table_phase"),
                /^Table: (opening \(start-up light\)|betting open|spinning)(, [1-9][0-9]* s left)?$/,
            );
            assert.equal(await page.isDisabled("#start_session"), true);
            await snap("running");

            await page.reload();
            await runningSpins(2);
            const shown = await texts(["session_amounts", "session_split"]);
            assert.equal(
                shown.session_amounts,
                "base unit 1.00 EUR, balance 100.00 EUR, goal 50.00 EUR, loss limit 50.00 EUR",
            );
            assert.match(shown.session_split, /^Random Split: [0-9]+ and [0-9]+/);
            // The form as last saved, once the page has restored it.
            await page.waitForFunction(
                () =>
                    ["goal", "max_loss", "option_menu_tandem_chip", "table_speed"]
                        .map((id) => document.getElementById(id).value)
                        .join("|") === "50|50|Rudovo Zeri Random|10",
            );
            await snap("reloaded");

            await page.click("#stop_session");
            await page.waitForSelector("#session_panel[data-state=finished]", { timeout: 30000 });
            await historyReaches(before + 1);
            const stopped = await texts([
                "outcome",
                "outcome_reason",
                "final_balance",
                "ledger_balance",
                "session_spins",
            ]);
            assert.equal(stopped.outcome, "Stopped");
            assert.match(
                stopped.outcome_reason,
                /^Why it ended: stopped by the player after [0-9]+ rounds?\.$/,
            );
            assert.equal(stopped.final_balance, stopped.ledger_balance);
            const [row] = await historyRows();
            assert.deepEqual(
                [row.cells[3], row.cells[4], row.cells[5]],
                ["Stopped", stopped.session_spins, stopped.final_balance],
            );
            assert.equal(await page.isVisible("#stop_session"), false);
            await snap("stopped");
        },
    );

    test("a long estimate shows its progress, in another tab too, and is cancelled", async () => {
        await fill(page, { amounts: LONG_ESTIMATE });
        await page.click("#goal_probability_button");
        await page.waitForFunction(
            () => Number(document.getElementById("estimate_progress").value) > 0,
            null,
            { timeout: 60000 },
        );
        assert.equal(await page.isDisabled("#goal_probability_button"), true);
        assert.equal(await page.isDisabled("#optimal_base_unit_button"), true);
        assert.match(
            await page.textContent("#estimate_remaining"),
            /^[0-9]+ %, (([0-9]+ min )?[0-9]+ s left|estimating the time left ...)$/,
        );
        await snap("estimate_progress");

        const other = await browser.newPage({ viewport: { width: 1100, height: 900 } });
        other.on("pageerror", (error) => pageErrors.push(error.message));
        await other.goto(url);
        // The form as last saved: the strategy of the sessions before.
        await other.waitForFunction(
            () => document.getElementById("option_menu_strategy").value === "Rudovo Zeri",
        );
        await other.waitForSelector("#estimate_progress_row:not(.hidden)");
        assert.equal(await other.isDisabled("#optimal_base_unit_button"), true);
        assert.equal(await other.isVisible("#cancel_estimate"), true);
        await snap("estimate_other_tab", other);
        await other.close();

        await page.click("#cancel_estimate");
        await page.waitForSelector("#goal_probability[data-state=cancelled]", { timeout: 30000 });
        assert.equal(await page.textContent("#goal_probability"), "Cancelled.");
        assert.equal(await page.isDisabled("#goal_probability_button"), false);
        assert.equal(await page.isVisible("#estimate_progress_row"), false);
    });

    test(
        "after Ctrl-C on the host with a session running and a new start, the history lists " +
            "every session, the interrupted one with its rounds",
        async () => {
            const before = await historyCount();
            await fill(page, { amounts: { ...AMOUNTS, goal: "50", max_loss: "50" }, speed: "10" });
            await page.click("#start_session");
            await runningSpins(2);
            await stopHost("SIGINT");
            url = await startHost();
            await page.goto(url);
            await historyReaches(before + 1);
            const rows = await historyRows();
            assert.deepEqual(rows.map((row) => row.cells[3]).slice(0, 2), [
                "Interrupted",
                "Stopped",
            ]);
            assert.ok(Number(rows[0].cells[4]) >= 2, "the rounds settled before Ctrl-C are kept");
            assert.equal(
                await page.isVisible("#session_panel"),
                false,
                "no session of this run yet",
            );
            await snap("history_after_restart");

            const csv = await (
                await page.request.get(new URL(`/history/${rows[0].id}/rounds.csv`, url).href)
            ).text();
            const lines = csv.trim().split("\r\n");
            assert.equal(
                lines[0],
                "round,number,split,stake (EUR),won,credit (EUR),balance (EUR),settled_at",
            );
            assert.equal(lines.length - 1, Number(rows[0].cells[4]));

            await page.goto(new URL(`/history/${rows[1].id}`, url).href);
            const record = await page.textContent("main");
            assert.match(record, /Outcome\s*Stopped/);
            assert.match(record, /Loss limit\s*50\.00 EUR/);
            assert.doesNotMatch(record, /sqlite3|appdata/);
            await snap("record_page");
        },
    );

    test("the table's phase shows no countdown once no whole second of it is left", async () => {
        // The host gives the seconds left to a tenth: 0 while the wheel comes to rest.
        const tab = await browser.newPage();
        await tab.goto(url);
        const shown = await tab.evaluate(
            (cases) =>
                cases.map(([phase, left]) => {
                    showSession({
                        id: 1,
                        state: "running",
                        speed: 10,
                        phase,
                        phase_seconds_left: left,
                    });
                    return document.getElementById("table_phase").textContent;
                }),
            [
                ["spinning", 0],
                ["spinning", 0.1],
                ["betting open", 12.3],
                ["light", 0],
            ],
        );
        await tab.close();
        assert.deepEqual(shown, [
            "Table: spinning",
            "Table: spinning, 1 s left",
            "Table: betting open, 13 s left",
            "Table: opening (start-up light)",
        ]);
    });

    test("past sessions the host cannot read say so in its words", async () => {
        const context = await browser.newContext();
        const tab = await context.newPage();
        const line = "the user data folder was removed or replaced while this host held it";
        await tab.route("**/api/history", (route) =>
            route.fulfill({
                status: 503,
                contentType: "application/json",
                body: JSON.stringify({ error: line }),
            }),
        );
        await tab.goto(url);
        const status = () => tab.textContent("#history_status");
        await tab.waitForFunction(() =>
            /could not be read/.test(document.getElementById("history_status").textContent),
        );
        assert.equal(await status(), `The past sessions could not be read. The ${line.slice(4)}.`);
        assert.equal(await tab.getAttribute("#history_status", "class"), "error");
        await context.close();
    });
});
