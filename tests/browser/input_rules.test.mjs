// What the page does with what a player types, in headless Chromium (an
// English and a German browser): each amount is read by the host and shown
// beside its field as understood; a decimal comma is the decimal point it
// can only be; text that could mean two sums is refused with the host's one
// line beside the field, and no message of the browser's own; the odds and
// the estimates are refused whenever a start would be, with the same line;
// the search's chips beyond the form's bounds are shown as left out; and
// the commands leave the page's saved form alone. Screenshots:
// build/screenshots/input_*.png.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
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
const scratch = mkdtempSync(join(tmpdir(), "input-rules-"));
const environment = {
    ...process.env,
    APPDATA: join(scratch, "appdata"),
    TANDEM_TABLE_SEED: "5",
    TANDEM_TABLE_CHIPS: "0.1,0.2,0.5,1,2,5,10,25",
    TANDEM_SMTP_HOST: "",
};
const CHIPS_LINE = "The table's chips (0.1, 0.2, 0.5, 1, 2, 5, 10, 25)";

let server;
let url;
let browser;
const pageErrors = [];

async function openPage(locale) {
    const context = await browser.newContext({ locale, viewport: { width: 1100, height: 1000 } });
    const page = await context.newPage();
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(url);
    return page;
}

async function fill(page, amounts, { split = "Rudovo Zeri Random" } = {}) {
    await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
    await page.selectOption("#option_menu_tandem_chip", split);
    for (const [name, value] of Object.entries(amounts)) {
        await page.fill(`#${name}`, value);
    }
}

// The note beside a field once the host has read what it now holds.
async function noteOf(page, name, expected) {
    await page.waitForFunction(
        ([id, want]) => {
            const note = document.getElementById(id);
            return note !== null && (want === undefined || note.textContent === want);
        },
        [`${name}_note`, expected],
    );
    return page.$eval(`#${name}_note`, (note) => ({
        text: note.textContent,
        error: note.classList.contains("error"),
        invalid: document.getElementById(note.htmlFor).getAttribute("aria-invalid") === "true",
    }));
}

// The odds panel says there are no odds, for the host's line `line`.
function oddsRefused(page, line) {
    return page.waitForFunction((want) => {
        const said = document.getElementById("exact_odds").textContent;
        return said.endsWith(": " + want) && !document.getElementById("exact_goal");
    }, line);
}

async function snap(page, name) {
    await page.screenshot({ path: join(screenshots, `input_${name}.png`), fullPage: true });
}

function played(command, args) {
    const run = spawnSync(command[0], [...command.slice(1), ...args], {
        env: { ...environment, PYTHONPATH: join(root, "host") },
        encoding: "utf8",
        cwd: root,
        timeout: 120000,
    });
    assert.equal(run.status, 0, run.stdout + run.stderr);
}

before(async () => {
    const started = startWebHost(environment, join(scratch, "runs"));
    server = started.server;
    url = await started.address;
    browser = await launchChromium();
    mkdirSync(screenshots, { recursive: true });
});

after(async () => {
    await browser?.close();
    await stopWebHost(server);
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page raised errors");
});

describe("what a player types, as the host reads it", () => {
    for (const locale of ["en-US", "de-DE"]) {
        test(`a decimal comma is read as the one sum it can be (${locale}), and played`, async () => {
            const page = await openPage(locale);
            assert.equal(await page.$eval("#session_form", (form) => form.noValidate), true);
            await fill(page, {
                base_unit: "1,5",
                initial_balance: "100,50",
                goal: "2,5",
                max_loss: "20",
            });
            for (const [name, shown] of [
                ["base_unit", "= 1.50 EUR"],
                ["initial_balance", "= 100.50 EUR"],
                ["goal", "= 2.50 EUR"],
                ["max_loss", "= 20.00 EUR"],
            ]) {
                assert.deepEqual(await noteOf(page, name, shown), {
                    text: shown,
                    error: false,
                    invalid: false,
                });
            }
            // The loss floor beside its definition is of the sums as understood.
            assert.equal(await page.textContent("#loss_floor_value"), ", here 80.50 EUR");
            // The odds are of the amounts as understood, not of 15 or 10050.
            await page.waitForFunction(
                () =>
                    /starting with 100\.50 EUR and a goal of 2\.50 EUR/.test(
                        document.getElementById("odds_words")?.textContent ?? "",
                    ) && !document.getElementById("exact_odds").classList.contains("stale"),
            );
            if (locale === "de-DE") {
                await page.waitForSelector("#plan_panel:not(.hidden):not(.stale)");
                await snap(page, "decimal_comma");
            }
            await page.click("#start_session");
            await page.waitForSelector("#session_panel[data-state=finished]", { timeout: 60000 });
            assert.equal(
                await page.textContent("#session_amounts"),
                "base unit 1.50 EUR, balance 100.50 EUR, goal 2.50 EUR, " + "loss limit 20.00 EUR",
            );
            await page.context().close();
        });
    }

    test(
        "text that could mean two sums, grouped digits and a goal of 0 get the host's one " +
            "line beside the field, and Start plays nothing",
        async () => {
            const page = await openPage("en-US");
            await fill(page, {
                base_unit: "1",
                initial_balance: "1,500",
                goal: "1.000,50",
                max_loss: "20",
            });
            const twoWays = "The balance 1,500 could mean 1500 or 1.50: type 1500 or 1.50.";
            assert.deepEqual(await noteOf(page, "initial_balance", twoWays), {
                text: twoWays,
                error: true,
                invalid: true,
            });
            const grouped = "Type the goal without digit grouping: 1000.50.";
            assert.deepEqual(await noteOf(page, "goal", grouped), {
                text: grouped,
                error: true,
                invalid: true,
            });
            assert.equal((await noteOf(page, "base_unit")).text, "= 1.00 EUR");
            // No loss floor of a balance the host does not take.
            assert.equal(await page.textContent("#loss_floor_value"), "");
            await snap(page, "refused");
            await page.click("#start_session");
            await page.waitForFunction(
                (want) => document.getElementById("form_status").textContent === want,
                twoWays,
            );
            assert.equal(
                await page.textContent("#session_age"),
                "(an earlier session: the new one did not start)",
            );

            await page.fill("#initial_balance", "100");
            await page.fill("#goal", "0");
            await noteOf(page, "goal", "The goal must be above 0.");
            assert.equal((await noteOf(page, "initial_balance")).text, "= 100.00 EUR");
            await page.click("#start_session");
            await page.waitForFunction(
                () =>
                    document.getElementById("form_status").textContent ===
                    "The goal must be above 0.",
            );
            // One message per field: the host's, once; the browser shows none of its own.
            const lines = await page.$$eval(".field-note.error", (notes) =>
                notes.map((note) => note.textContent),
            );
            assert.deepEqual(lines, ["The goal must be above 0."]);
            assert.equal(await page.$eval("#goal", (input) => input.validationMessage), "");
            assert.equal(await page.textContent("#loss_floor_value"), ", here 80.00 EUR");
            // A loss limit above the balance has no loss floor to show.
            await page.fill("#goal", "20");
            await page.fill("#max_loss", "150");
            await noteOf(page, "max_loss", "The loss limit must not be above the balance.");
            assert.equal(await page.textContent("#loss_floor_value"), "");
            await page.context().close();
        },
    );

    test("an amount typed before the saved settings arrive keeps what was typed", async () => {
        // The settings of the last start (the decimal comma's) come late.
        const context = await browser.newContext({ viewport: { width: 1100, height: 1000 } });
        const page = await context.newPage();
        page.on("pageerror", (error) => pageErrors.push(error.message));
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route("**/api/form", async (route) => {
            if (route.request().method() === "GET") await held;
            await route.continue();
        });
        await page.goto(url);
        await page.fill("#base_unit", "2");
        release();
        await page.waitForFunction(
            () => document.getElementById("option_menu_strategy").value === "Rudovo Zeri",
        );
        const saved = await page.evaluate(async () => (await getJson("/api/form")).body.form);
        assert.notEqual(saved.base_unit, "2");
        assert.equal(await page.inputValue("#base_unit"), "2");
        assert.equal(await page.inputValue("#initial_balance"), saved.initial_balance);
        await noteOf(page, "base_unit", "= 2.00 EUR");
        await context.close();
    });

    test("a page left open from an earlier run of the host says to reload it, and shows no old reading", async () => {
        const page = await openPage("en-US");
        await fill(page, { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "20" });
        await noteOf(page, "goal", "= 20.00 EUR");
        // The host restarted on its port: this page's token is an earlier run's.
        await page.evaluate(() => {
            document.querySelector('meta[name="tandem-host-token"]').content = "earlier-run";
        });
        await page.fill("#goal", "25");
        const reload = "This page is from an earlier run of the host: reload it.";
        await oddsRefused(page, reload);
        await noteOf(page, "goal", "");
        assert.equal(await page.textContent("#loss_floor_value"), "");
        await page.click("#start_session");
        await page.waitForFunction(
            (want) => document.getElementById("form_status").textContent === want,
            reload,
        );
        await page.context().close();
    });

    test("a page left open while the host restarts says so unasked, and keeps no odds of the earlier run", async () => {
        const page = await openPage("en-US");
        await fill(page, { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "20" });
        await page.waitForSelector("#exact_goal");
        await noteOf(page, "goal", "= 20.00 EUR");
        // The host restarted on its port (another table, say): the page's token
        // and cookie are an earlier run's. Nothing is typed.
        await page.context().clearCookies();
        await page.evaluate(() => {
            document.querySelector('meta[name="tandem-host-token"]').content = "earlier-run";
        });
        const reload = "This page is from an earlier run of the host: reload it.";
        await oddsRefused(page, reload);
        await noteOf(page, "goal", "");
        assert.equal(await page.textContent("#form_status"), reload);
        assert.equal(await page.textContent("#loss_floor_value"), "");
        await page.context().close();
    });

    test("a host that does not answer is said to, under Start, until it answers again", async () => {
        const page = await openPage("en-US");
        await fill(page, { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "20" });
        const status = (want) =>
            page.waitForFunction(
                (line) => document.getElementById("form_status").textContent === line,
                want,
            );
        // The host is gone: nothing reaches it.
        await page.route("**/api/**", (route) => route.abort("connectionrefused"));
        await status("The host does not answer: nothing can start until it does.");
        await page.click("#start_session");
        await status("The host did not answer: nothing was started.");
        await page.unroute("**/api/**");
        await status("");
        await page.context().close();
    });

    test("an address is told, before the start, that its report would only be kept", async () => {
        // This host has no mail server set up.
        const page = await openPage("en-US");
        await fill(page, { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "20" });
        await page.fill("#to_addr", "me@example.org");
        const kept = "no mail server is set up: the report will be kept on this computer, not sent";
        assert.deepEqual(await noteOf(page, "to_addr", kept), {
            text: kept,
            error: false,
            invalid: false,
        });
        await page.fill("#to_addr", "");
        await noteOf(page, "to_addr", "");
        await page.context().close();
    });

    test("the split's numbers go with the strategy they belong to", async () => {
        const page = await openPage("en-US");
        await fill(page, {}, { split: "Rudovo Zeri Custom" });
        await page.selectOption("#option_menu_tandem_chip_first_number", "17");
        await page.selectOption("#option_menu_tandem_chip_second_number", "20");
        assert.equal(await page.isVisible("#option_menu_tandem_chip_first_number"), true);
        await page.selectOption("#option_menu_strategy", "Quadrants");
        assert.equal(await page.isVisible("#option_menu_tandem_chip_first_number"), false);
        assert.equal(await page.isVisible("#option_menu_tandem_chip_second_number"), false);
        // Back: the split is to be chosen again, and no numbers show before it is.
        await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
        assert.equal(await page.inputValue("#option_menu_tandem_chip"), "");
        assert.equal(await page.isVisible("#option_menu_tandem_chip_first_number"), false);
        await page.context().close();
    });

    test("the odds and both estimates are refused with the start's own line", async () => {
        const page = await openPage("en-US");
        await fill(page, { base_unit: "0.25", initial_balance: "100", goal: "20", max_loss: "50" });
        const chips = `${CHIPS_LINE} cannot make a base unit of 0.25.`;
        await noteOf(page, "base_unit", chips);
        await oddsRefused(page, chips);
        for (const [button, output] of [
            ["#goal_probability_button", "#goal_probability"],
            ["#optimal_base_unit_button", "#optimal_base_unit"],
        ]) {
            await page.click(button);
            await page.waitForSelector(`${output}[data-state=refused]`);
            assert.equal(await page.textContent(output), chips);
        }

        await page.fill("#base_unit", "1");
        await page.fill("#table", "T".repeat(80));
        const name = "The table must be a short line of text: at most 60 characters, not 80.";
        await noteOf(page, "table", name);
        // The line stays beside its field: every label of the row on the line of its control.
        const apart = await page.$$eval("#session_form fieldset:first-of-type label", (labels) =>
            labels
                .filter((label) => {
                    const control = document.getElementById(label.htmlFor).getBoundingClientRect();
                    const own = label.getBoundingClientRect();
                    return (
                        Math.abs(own.top + own.height / 2 - (control.top + control.height / 2)) > 4
                    );
                })
                .map((label) => label.htmlFor),
        );
        assert.deepEqual(apart, []);
        await oddsRefused(page, name);
        await page.click("#goal_probability_button");
        await page.waitForSelector("#goal_probability[data-state=refused]");
        assert.equal(await page.textContent("#goal_probability"), name);
        // Put right, the line goes.
        await page.fill("#table", "Auto Roulette");
        await page.waitForFunction(() => document.getElementById("table_note").textContent === "");
        await page.waitForSelector("#exact_goal");
        await page.context().close();
    });

    test("the search's chips beyond the form's own bounds are shown as left out, and why; those a start refuses as refused", async () => {
        const page = await openPage("en-US");
        await fill(page, {
            base_unit: "1",
            initial_balance: "60000",
            goal: "60000",
            max_loss: "2",
        });
        await page.waitForSelector("#base_unit_chart:not(.hidden):not(.stale) .bu-row");
        const notes = await page.$$eval("#base_unit_bars .bu-row", (rows) =>
            rows.map((row) => [
                row.dataset.baseUnit,
                row.querySelector(".bu-note")?.textContent ?? null,
            ]),
        );
        const why = "left out of the search: the goal is more than 100000 times this base unit";
        assert.deepEqual(notes.slice(0, 3), [
            ["0.1", why],
            ["0.2", why],
            ["0.5", why],
        ]);
        assert.ok(
            notes.slice(3).every(([, note]) => !/^left out/.test(note ?? "")),
            JSON.stringify(notes),
        );
        // Chips above the loss limit are no session a start plays: no odds, and never best.
        const refused = "a start refuses it: the loss limit must not be below the base unit";
        assert.deepEqual(notes.slice(5), [
            ["5", refused],
            ["10", refused],
            ["25", refused],
        ]);
        assert.deepEqual(await page.$$("#base_unit_bars .bu-best"), []);
        await snap(page, "left_out");
        await page.context().close();
    });

    test("an answer for amounts typed over since is never shown as the odds of the form", async () => {
        const page = await openPage("en-US");
        // The host's answers held back until the test lets each go.
        const held = [];
        const waiting = [];
        await page.route("**/api/odds", (route) => {
            held.push(route);
            waiting.splice(0).forEach((wake) => wake());
        });
        const nextHeld = async (count) => {
            while (held.length < count) {
                await new Promise((wake) => waiting.push(wake));
            }
            return held[count - 1];
        };
        await fill(page, { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "50" });
        const first = await nextHeld(1);
        await page.fill("#goal", "40");
        // The first answer comes while the form holds another goal; the page
        // asks again at once, and shows nothing of the first as current.
        await first.continue();
        const second = await nextHeld(2);
        assert.equal(await page.$("#exact_odds:not(.hidden):not(.stale)"), null);
        assert.equal(await page.$("#base_unit_chart:not(.hidden):not(.stale)"), null);
        await second.continue();
        await page.waitForSelector("#exact_odds:not(.hidden):not(.stale)");
        assert.match(await page.textContent("#odds_words"), /reaches 140\.00 EUR/);
        await page.unroute("**/api/odds");
        await page.context().close();
    });

    test("--play and play-session leave the form the page saved as it was", async () => {
        const page = await openPage("en-US");
        await fill(
            page,
            { base_unit: "0.5", initial_balance: "100", goal: "20", max_loss: "20" },
            { split: "Rudovo Zeri Random" },
        );
        await page.selectOption("#casino", "Silver Reef");
        await page.click("#start_session");
        await page.waitForSelector("#session_panel[data-state=finished]", { timeout: 60000 });
        const session = [
            "--split",
            "7",
            "10",
            "--seed",
            "3",
            "--base-unit",
            "1",
            "--balance",
            "100",
            "--goal",
            "20",
            "--max-loss",
            "20",
        ];
        // A command holds the user data folder for its life, as the host does:
        // the host ends, the commands play, and a new host serves the page.
        await stopWebHost(server);
        played([python, "-m", "web_host", "--play", "--run-dir", join(scratch, "runs")], session);
        played([join(root, "scripts", "play-session")], session);
        const restarted = startWebHost(environment, join(scratch, "runs"));
        server = restarted.server;
        url = await restarted.address;
        await page.goto(url);
        await page.waitForFunction(
            () => document.getElementById("option_menu_tandem_chip").value === "Rudovo Zeri Random",
        );
        assert.deepEqual(
            await page.$$eval(["#casino", "#table", "#base_unit"].join(","), (fields) =>
                fields.map((field) => field.value),
            ),
            ["Silver Reef", "Auto Roulette", "0.5"],
        );

        // A form saved by an older host with a casino this page does not
        // offer: the select keeps a casino it can show, never a blank one.
        const legacy = spawnSync(
            python,
            [
                "-c",
                `
import sys
sys.path[:0] = ${JSON.stringify([join(root, "host")])}
from web_host.records import session_records
records = session_records.records()
records.save_setting("last_form", {**records.setting("last_form"), "casino": "Simulated Casino"})
`,
            ],
            { env: environment, encoding: "utf8" },
        );
        assert.equal(legacy.status, 0, legacy.stderr);
        await page.reload();
        await page.waitForFunction(
            () => document.getElementById("option_menu_tandem_chip").value === "Rudovo Zeri Random",
        );
        assert.equal(await page.$eval("#casino", (select) => select.value), "Lucky Harbor");
        await page.context().close();
    });
});
