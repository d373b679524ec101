// What a player reads and does on the host page, in headless Chromium, where
// it used to mislead: the odds of the game at this table as the headline
// (a table limit that stops half the sessions), a search whose pick cannot
// be worked out exactly, Enter in a field, double-clicks, two tabs, a Stop
// the instant a start is taken, the report as a page, CSV and plot in the
// player's currency, and a window 360 px wide. Screenshots go to
// build/screenshots/truth_*.png.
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
const scratch = mkdtempSync(join(tmpdir(), "truth-"));
const environment = {
    ...process.env,
    APPDATA: join(scratch, "appdata"),
    TANDEM_TABLE_SEED: "5",
    TANDEM_TABLE_CHIPS: "1,2,5,10,25",
    TANDEM_TABLE_SPLIT_LIMIT: "500",
    TANDEM_WHEEL_SEED: "4", // the search then picks 2, a session too long to work out
    // A host that lowers its cap, so that the chips 1 and 2 of UNSOLVABLE_PICK
    // are beyond it (the module itself solves them).
    TANDEM_MAX_STATES: "250000",
    TANDEM_SMTP_HOST: "",
};
// The table limit stops about half of these sessions.
const TABLE_LIMIT_CASE = {
    base_unit: "10",
    initial_balance: "10000",
    goal: "3000",
    max_loss: "10000",
};
const UNSOLVABLE_PICK = { base_unit: "2", initial_balance: "100", goal: "10000", max_loss: "50" };
const SHORT = { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "20" };
// An estimate long enough to watch, follow from another tab and cancel.
const LONG_ESTIMATE = { base_unit: "1", initial_balance: "10000", goal: "5000", max_loss: "5000" };
// Words of the machinery, which a player has no use for.
const NOT_A_PLAYERS_WORD = /\bstates?\b|module|Tandem_Chip|function|simulator|\bspins?\b/i;

let server;
let url;
let reportedSession; // a session with a report, for the narrow window
let browser;
let page;
const pageErrors = [];
const posts = [];

async function openTab() {
    const tab = await browser.newPage({ viewport: { width: 1100, height: 900 } });
    tab.on("pageerror", (error) => pageErrors.push(error.message));
    tab.on("response", (response) => {
        if (response.status() === 404 || response.status() >= 500) {
            pageErrors.push(`${response.status()} for ${response.url()}`);
        }
    });
    tab.on("request", (request) => {
        if (request.method() === "POST") posts.push(new URL(request.url()).pathname);
    });
    await tab.goto(url);
    return tab;
}

async function snap(name, on = page) {
    await on.screenshot({ path: join(screenshots, `truth_${name}.png`), fullPage: true });
}

async function fill(on, amounts, { speed = "virtual", to = "" } = {}) {
    await on.selectOption("#option_menu_strategy", "Rudovo Zeri");
    await on.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Custom");
    await on.selectOption("#option_menu_tandem_chip_first_number", "17");
    await on.selectOption("#option_menu_tandem_chip_second_number", "20");
    for (const [name, value] of Object.entries(amounts)) {
        await on.fill(`#${name}`, value);
    }
    await on.fill("#to_addr", to);
    await on.selectOption("#table_speed", speed);
}

function postsTo(path) {
    return posts.filter((posted) => posted === path).length;
}

function text(selector, on = page) {
    return on.textContent(selector);
}

async function chart(on = page) {
    return on.$$eval("#base_unit_bars .bu-row", (rows) =>
        rows.map((row) => ({
            unit: row.dataset.baseUnit,
            value: row.querySelector(".bu-value")?.textContent ?? null,
            loss: row.querySelector(".bu-loss")?.textContent ?? null,
            note: row.querySelector(".bu-note")?.textContent ?? null,
            best: row.classList.contains("bu-best"),
            pick: row.classList.contains("bu-pick"),
            tags: row.querySelector(".bu-tags")?.textContent ?? "",
        })),
    );
}

// Waits for the odds of the amounts just typed (the panel is dimmed until then).
async function oddsShown(on = page) {
    await on.waitForSelector("#exact_odds:not(.hidden):not(.stale)");
    await on.waitForSelector("#base_unit_bars");
}

// The id of the session the panel shows ("" before the first).
function shownSession(on = page) {
    return on.evaluate(() => document.getElementById("session_panel").dataset.sessionId ?? "");
}

// Waits until the panel shows a session other than `earlier` at its end.
async function finishedSession(earlier, on = page) {
    await on.waitForFunction(
        (before) => {
            const panel = document.getElementById("session_panel");
            return panel.dataset.sessionId !== before && panel.dataset.state === "finished";
        },
        earlier,
        { timeout: 60000 },
    );
}

before(async () => {
    const started = startWebHost(environment, join(scratch, "runs"));
    server = started.server;
    url = await started.address;
    browser = await launchChromium();
    page = await openTab();
    mkdirSync(screenshots, { recursive: true });
});

after(async () => {
    await browser?.close();
    await stopWebHost(server);
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page raised errors or asked for what is not there");
});

describe("the odds a player reads", () => {
    test(
        "the headline is the game at this table; the strategy's simulation stands beside it " +
            "as what it is",
        async () => {
            await fill(page, TABLE_LIMIT_CASE);
            await oddsShown();
            assert.equal(await text("#exact_goal"), "51.05 %");
            assert.equal(await text("#exact_floor"), "0.00 %");
            assert.equal(await text("#exact_table_limit"), "48.95 %");
            assert.equal(await text("#exact_loss"), "154.38 EUR");
            assert.match(await text("#exact_odds"), /split limit 500\.00 EUR/);
            // The chart plays the same rules: its 10.00 EUR row is the headline's.
            const rows = await chart();
            assert.deepEqual(
                rows.map((row) => [row.unit, row.value]),
                [
                    ["1", "44.37 %"],
                    ["2", "44.38 %"],
                    ["5", "51.27 %"],
                    ["10", "51.05 %"],
                    ["25", "56.67 %"],
                ],
            );
            assert.equal(rows[3].loss, "expected loss 154.38 EUR");
            assert.deepEqual(
                rows.filter((row) => row.best).map((row) => row.unit),
                ["25"],
            );
            // The simpler rules of the strategy's simulation, exactly and labelled.
            assert.equal(
                await text("#simulator_exact"),
                "exactly 68.63 %, expected loss 212.04 EUR",
            );
            assert.match(
                await text("#simulator_odds"),
                /simpler rules than this table \(no table limit/,
            );

            await page.click("#goal_probability_button");
            await page.waitForSelector("#goal_probability[data-state=finished]", {
                timeout: 120000,
            });
            const answer = await text("#goal_probability");
            assert.match(
                answer,
                /^[0-9]+\.[0-9]{2} % ± [0-9]\.[0-9]{2}, simulated \(10 000 sessions of the strategy's simpler rules\)$/,
            );
            assert.equal(
                await text("#simulator_estimate"),
                "simulated " + answer.split(",")[0] + " (10 000 sessions)",
            );
            assert.doesNotMatch(await text("#estimates"), NOT_A_PLAYERS_WORD);
            await snap("table_limit");
        },
    );

    test(
        "a pick that cannot be worked out is marked, said so, and never shown as 0.00 %; " +
            "best is claimed only among the chips worked out",
        async () => {
            await fill(page, UNSOLVABLE_PICK);
            await oddsShown();
            assert.match(await text("#exact_unsolved"), /too long a session to work out exactly/);
            assert.equal(
                await text("#base_unit_unsolved"),
                "Best among the chips that could be worked out; not worked out: 1.00 EUR, 2.00 EUR.",
            );
            await page.click("#optimal_base_unit_button");
            await page.waitForSelector("#optimal_base_unit[data-state=finished]", {
                timeout: 120000,
            });
            assert.match(await text("#optimal_base_unit"), /^2\.00 EUR: [0-9]+\.[0-9]{2} % ± /);
            await page.waitForSelector("#base_unit_verdict");
            const rows = await chart();
            const pick = rows.find((row) => row.pick);
            assert.equal(pick.unit, "2");
            assert.equal(pick.value, null, "no figure for a session not worked out");
            assert.equal(pick.note, "too long a session to work out exactly");
            assert.match(
                pick.tags,
                /the strategy's pick: simulated [0-9.]+ % ± [0-9.]+ \(10 000 sessions\), not worked out exactly under its simpler rules/,
            );
            assert.deepEqual(
                rows.filter((row) => row.best).map((row) => row.unit),
                ["25"],
            );
            const verdict = await text("#base_unit_verdict");
            assert.match(verdict, /^The strategy's search picked 2\.00 EUR \(simulated /);
            assert.match(
                verdict,
                /could not be worked out exactly \(too long a session\); the best at this table among the chips that could be worked out \(not 1\.00 EUR, 2\.00 EUR\) is 25\.00 EUR \(0\.32 %\)\.$/,
            );
            assert.doesNotMatch(verdict, /0\.00 %/);
            assert.doesNotMatch(await text("#estimates"), NOT_A_PLAYERS_WORD);
            await snap("unsolvable_pick");
        },
    );
});

describe("a table whose split limit is below a base unit", () => {
    test("a session that ends before its first round is said to, and plays so", async () => {
        const low = startWebHost(
            { ...environment, APPDATA: join(scratch, "low-limit"), TANDEM_TABLE_SPLIT_LIMIT: "2" },
            join(scratch, "low-limit-runs"),
        );
        try {
            const tab = await browser.newPage({ viewport: { width: 1100, height: 900 } });
            tab.on("pageerror", (error) => pageErrors.push(error.message));
            await tab.goto(await low.address);
            const atOnce =
                "it ends before its first round: its first stake is above the table's split limit of 2.00 EUR";
            await fill(tab, SHORT);
            await oddsShown(tab);
            const rows = await chart(tab);
            assert.deepEqual(
                rows.map((row) => [row.unit, row.tags.includes(atOnce)]),
                [
                    ["1", false],
                    ["2", false],
                    ["5", true],
                    ["10", true],
                    ["25", false], // above the loss limit: a start refuses it
                ],
            );
            assert.equal(await tab.$("#exact_at_once"), null);

            // A goal of ten times the balance: some chance, though a tiny one.
            await fill(tab, { ...SHORT, goal: "1000", max_loss: "100" });
            await oddsShown(tab);
            assert.equal(await text("#exact_goal", tab), "less than 0.01 %");
            assert.equal(await text("#exact_table_limit", tab), "more than 99.99 %");

            await fill(tab, { ...SHORT, base_unit: "5" });
            await tab.waitForSelector("#exact_at_once");
            assert.equal(
                await text("#exact_at_once", tab),
                atOnce[0].toUpperCase() + atOnce.slice(1) + ".",
            );
            assert.equal(await text("#exact_table_limit", tab), "100.00 %");
            await tab.click("#start_session");
            await finishedSession("", tab);
            assert.equal(await text("#outcome", tab), "Table Limit");
            assert.equal(await text("#session_spins", tab), "0");
            await snap("ends_at_once", tab);
            await tab.close();
        } finally {
            await stopWebHost(low.server);
        }
    });
});

describe("nothing starts without a deliberate click", () => {
    test("Enter in an amount field or the e-mail field starts no session and no estimate", async () => {
        await fill(page, SHORT, { to: "me@example.org" });
        const before = posts.length;
        for (const field of ["#goal", "#base_unit", "#to_addr"]) {
            await page.focus(field);
            await page.keyboard.press("Enter");
        }
        await page.waitForTimeout(400);
        // The page reads its form and its odds as it is typed; nothing else is asked.
        assert.deepEqual(
            posts
                .slice(before)
                .filter((path) => !["/api/odds", "/api/form/check", "/api/plan"].includes(path)),
            [],
        );
        assert.equal(await page.isVisible("#session_panel"), false);
        assert.equal(await text("#form_status"), "");
        await snap("enter_pressed");
    });

    test(
        "a double-click on Start, Stop or an estimate sends one request; the tab keeps its " +
            "progress and Cancel",
        async () => {
            await fill(page, SHORT, { speed: "10" });
            const starts = postsTo("/api/form");
            await page.dblclick("#start_session");
            await page.waitForSelector("#session_panel[data-state=running]");
            await page.waitForTimeout(300);
            assert.equal(postsTo("/api/form"), starts + 1);
            assert.equal(await text("#form_status"), "Session settings saved.");
            assert.equal(await page.isVisible("#stop_session"), true);

            const stops = postsTo("/api/session/stop");
            await page.dblclick("#stop_session");
            await finishedSession("");
            assert.equal(postsTo("/api/session/stop"), stops + 1);
            assert.equal(await text("#outcome"), "Stopped");

            await fill(page, LONG_ESTIMATE);
            const asked = postsTo("/api/probability");
            await page.dblclick("#goal_probability_button");
            await page.waitForSelector("#estimate_progress_row:not(.hidden)");
            await page.waitForTimeout(500);
            assert.equal(postsTo("/api/probability"), asked + 1);
            assert.equal(await page.getAttribute("#goal_probability", "data-state"), "running");
            assert.equal(await page.isVisible("#cancel_estimate"), true);
            await snap("double_click");
            await page.click("#cancel_estimate");
            await page.waitForSelector("#goal_probability[data-state=cancelled]", {
                timeout: 30000,
            });
        },
    );

    test("a Stop sent the instant a start is taken stops that session", async () => {
        await fill(page, SHORT, { speed: "10", to: "me@example.org" });
        const earlier = await shownSession();
        const answers = await page.evaluate(async () => {
            const fields = formFields(document.getElementById("session_form"));
            const start = await postJson("/api/form", fields);
            const stop = await postJson("/api/session/stop", {});
            return [start.status, stop.status, stop.body.error ?? null];
        });
        assert.deepEqual(answers, [202, 202, null]);
        await finishedSession(earlier);
        assert.equal(await text("#outcome"), "Stopped");
        assert.equal(
            await text("#outcome_reason"),
            "Why it ended: stopped by the player after 0 rounds.",
        );
        // Nothing was sent, and the page says why, in a player's words.
        assert.equal(
            await text("#report_note"),
            "no e-mail report: a report is sent only for a session that plays to its end",
        );
    });
});

describe("the lines under the form are of what it holds", () => {
    test("the saved line goes once a field changes; the no-report hint while an address is typed", async () => {
        const tab = await openTab();
        await fill(tab, SHORT);
        assert.equal(await tab.isVisible("#report_hint"), true);
        await tab.click("#start_session");
        await tab.waitForFunction(
            () => document.getElementById("form_status").textContent === "Session settings saved.",
        );
        const started = await shownSession(tab);
        await tab.waitForFunction(
            (id) => {
                const panel = document.getElementById("session_panel");
                return panel.dataset.sessionId === id && panel.dataset.state === "finished";
            },
            started,
            { timeout: 60000 },
        );
        await tab.fill("#goal", "25");
        assert.equal(await text("#form_status", tab), "");
        await tab.fill("#to_addr", "player@example.org");
        assert.equal(await tab.isVisible("#report_hint"), false);
        await tab.fill("#to_addr", "");
        assert.equal(await tab.isVisible("#report_hint"), true);
        await tab.close();
    });
});

describe("every tab shows what the host runs", () => {
    test(
        "a session started in one tab shows in another within a second, with its Stop and " +
            "its row in Past sessions",
        async () => {
            const other = await openTab();
            await fill(page, { ...SHORT, goal: "50", max_loss: "50" }, { speed: "10" });
            const earlier = await shownSession();
            await page.click("#start_session");
            await other.waitForSelector("#session_panel[data-state=running]", { timeout: 1500 });
            assert.equal(await other.isDisabled("#start_session"), true);
            assert.equal(await other.isVisible("#stop_session"), true);
            await other.waitForFunction(
                () => document.querySelector("#history_rows tr")?.dataset.outcome === "running",
                null,
                { timeout: 1500 },
            );
            // Its row has no outcome or final balance yet, and the rounds the
            // panel above shows; its record says the same.
            await other.waitForFunction(() => {
                const cells = document.querySelector("#history_rows tr").cells;
                return (
                    cells[3].textContent === "Running" &&
                    cells[4].textContent === document.getElementById("session_spins").textContent &&
                    / EUR so far$/.test(cells[5].textContent) &&
                    cells[5].dataset.label === "Balance"
                );
            });
            const record = await other.evaluate(async () => {
                const id = document.querySelector("#history_rows tr").dataset.sessionId;
                return (await fetch("/history/" + id, { headers: tokenHeaders() })).text();
            });
            assert.match(record, /Running: the session has not ended yet/);
            assert.match(record, /Balance so far<\/dt><dd>\d+\.\d\d EUR/);
            assert.doesNotMatch(record, /Final balance|Why it ended|sent only for a session/);
            await snap("two_tabs_session", other);
            // While the host does not answer, the tab claims no running session,
            // countdown or Stop; once it answers, it follows the session again.
            await other.route("**/api/**", (route) => route.abort("connectionrefused"));
            await other.waitForFunction(
                () =>
                    document.getElementById("session_status").textContent ===
                    "What became of this session is not known: the host does not answer.",
            );
            assert.equal(await other.isVisible("#stop_session"), false);
            assert.equal(await other.isVisible("#table_phase"), false);
            await other.unroute("**/api/**");
            await other.waitForSelector("#stop_session:not(.hidden)");
            assert.match(await other.textContent("#session_status"), /^The session is running/);
            await other.click("#stop_session");
            await finishedSession(earlier);
            assert.equal(await text("#outcome"), "Stopped");
            await page.waitForFunction(
                () => document.querySelector("#history_rows tr")?.dataset.outcome === "Stopped",
                null,
                { timeout: 1500 },
            );
            await other.close();
        },
    );

    test(
        "an estimate started in one tab shows its progress and Cancel in another, also after " +
            "a reload; cancelled there, it leaves no refusal behind",
        async () => {
            const other = await openTab();
            await fill(page, LONG_ESTIMATE);
            await page.click("#goal_probability_button");
            await other.waitForSelector("#estimate_progress_row:not(.hidden)", { timeout: 1500 });
            assert.equal(await other.isDisabled("#optimal_base_unit_button"), true);
            await other.reload();
            await other.waitForSelector("#estimate_progress_row:not(.hidden)", { timeout: 1500 });
            await other.waitForFunction(
                () => Number(document.getElementById("estimate_progress").value) > 0,
                null,
                { timeout: 30000 },
            );
            await snap("two_tabs_estimate", other);
            await other.click("#cancel_estimate");
            for (const tab of [page, other]) {
                await tab.waitForSelector("#goal_probability[data-state=cancelled]", {
                    timeout: 30000,
                });
                assert.equal(await text("#goal_probability", tab), "Cancelled.");
                assert.equal(await tab.isVisible("#estimate_progress_row"), false);
                assert.equal(await tab.isDisabled("#goal_probability_button"), false);
                assert.equal(await tab.$$eval(".error", (found) => found.length), 0);
            }
            await other.close();
        },
    );

    test("an estimate another tab asked for other amounts is not said to be of changed amounts", async () => {
        const other = await openTab();
        await fill(other, SHORT);
        await oddsShown(other);
        await fill(page, { base_unit: "1", initial_balance: "1000", goal: "500", max_loss: "500" });
        await oddsShown();
        await page.click("#goal_probability_button");
        await other.waitForSelector("#estimate_progress_row:not(.hidden)", { timeout: 1500 });
        await page.waitForSelector("#goal_probability[data-state=finished]", { timeout: 60000 });
        await other.waitForSelector("#goal_probability[data-state=stale]", { timeout: 5000 });
        assert.equal(
            await text("#goal_probability", other),
            "It was made for other amounts than this form holds: ask again.",
        );
        await other.close();
    });
});

describe("what a session leaves", () => {
    test(
        "the report opens as a page with the plot inline and the e-mail as a download; the " +
            "CSV names its currency and its session",
        async () => {
            await fill(page, SHORT, { to: "me@example.org" });
            const earlier = await shownSession();
            await page.click("#start_session");
            await finishedSession(earlier);
            const finalBalance = await text("#final_balance");
            const [report] = await Promise.all([
                page.waitForEvent("popup"),
                page.click("#report_link"),
            ]);
            await report.waitForLoadState();
            assert.match(
                await report.textContent("main"),
                new RegExp(`Final balance\\s*${finalBalance}`),
            );
            assert.equal(
                await report.$eval("img", (image) => image.complete && image.naturalWidth > 0),
                true,
            );
            const eml = await report.getAttribute("a[download]", "href");
            const download = await page.request.get(new URL(eml, url).href);
            assert.match(
                download.headers()["content-disposition"],
                /^attachment; filename="session-[0-9]+-report\.eml"$/,
            );
            assert.match(await download.text(), /^From: /m);
            await snap("report_page", report);
            await report.close();

            const id = await page.getAttribute("#session_panel", "data-session-id");
            const recordId = (await page.getAttribute("#record_link", "href")).split("/").pop();
            reportedSession = recordId;
            // Its plot, opened on its own from Past sessions: shown, and no
            // complaint in the console (the browser's image page styles itself).
            const plotLink = `#history_rows tr[data-session-id="${recordId}"] a[href$="/plot.png"]`;
            await page.waitForSelector(plotLink);
            const [plot] = await Promise.all([page.waitForEvent("popup"), page.click(plotLink)]);
            const complaints = [];
            plot.on(
                "console",
                (message) => message.type() === "error" && complaints.push(message.text()),
            );
            await plot.waitForLoadState();
            await plot.reload();
            assert.equal(
                await plot.$eval("img", (image) => image.complete && image.naturalWidth > 0),
                true,
            );
            assert.deepEqual(complaints, []);
            await plot.close();
            const csv = await page.request.get(
                new URL(`/history/${recordId}/rounds.csv`, url).href,
            );
            assert.equal(
                csv.headers()["content-disposition"],
                `attachment; filename="session-${recordId}-rounds.csv"`,
            );
            const lines = (await csv.text()).trim().split("\r\n");
            assert.equal(
                lines[0],
                "round,number,split,stake (EUR),won,credit (EUR),balance (EUR),settled_at",
            );
            for (const line of lines.slice(1)) {
                const cells = line.split(",");
                for (const index of [3, 5, 6])
                    assert.match(cells[index], /^[0-9]+\.[0-9]{2}$/, line);
            }
            assert.ok(id);
        },
    );

    test("a window 360 px wide does not scroll sideways, on the page, a record or a report", async () => {
        await fill(page, TABLE_LIMIT_CASE);
        await oddsShown();
        const narrow = await openTab();
        await narrow.setViewportSize({ width: 360, height: 800 });
        // SHORT's chart says in words why a start refuses its 25.00 EUR chip.
        for (const [name, path, amounts] of [
            ["narrow_360", "/", TABLE_LIMIT_CASE],
            ["narrow_360_refused_chip", "/", SHORT],
            ["narrow_360_record", `/history/${reportedSession}`],
            ["narrow_360_report", `/history/${reportedSession}/report`],
        ]) {
            await narrow.goto(new URL(path, url).href);
            if (amounts) {
                await fill(narrow, amounts);
                await oddsShown(narrow);
                await narrow.waitForSelector("#history_table:not(.hidden)");
            }
            const [scrolled, wide] = await narrow.evaluate(() => [
                document.documentElement.scrollWidth,
                window.innerWidth,
            ]);
            assert.ok(scrolled <= wide, `${path} is ${scrolled} px wide in a window of ${wide}`);
            await snap(name, narrow);
        }
        await narrow.close();
    });
});
