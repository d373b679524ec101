// The exact odds on the host page, in headless Chromium: they appear and
// follow the amounts as they are typed, before any button is pressed, and
// only for "Rudovo Zeri"; they are the odds at this table, for the form's
// base unit and on a chart of every chip; "Goal probability" puts the
// strategy's simulation with its 95 % interval beside the exact value of its
// simpler rules; "Optimal base unit" marks the search's pick and its interval
// on the chart and says how it compares with the best chip at this table.
// The figures are the odds module's own, asked of it directly.
// Screenshots: build/screenshots/odds_panel.png, odds_table_limit_*.png,
// odds_no_real_chance_*.png, odds_length_*.png, odds_at_ten_times_*.png and
// odds_every_chip_*.png (1100 and 360 px wide).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";
import { startWebHost, stopWebHost } from "./web_host_process.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const python = process.env.TANDEM_TEST_PYTHON || "python3";
const moduleDir = resolve(root, process.env.TANDEM_MODULE_DIR || join("build", "modules"));
const screenshots = join(root, "build", "screenshots");
const scratch = mkdtempSync(join(tmpdir(), "odds-"));
const CHIPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25];
const environment = {
    ...process.env,
    APPDATA: join(scratch, "appdata"),
    TANDEM_WHEEL_SEED: "1", // the search then picks 0.2, the exact best being 0.1
    TANDEM_TABLE_CHIPS: CHIPS.join(","),
    TANDEM_TABLE_SPLIT_LIMIT: "500",
};
const AMOUNTS = { base_unit: "0.1", initial_balance: "100", goal: "20", max_loss: "50" };

let server;
let browser;
let page;
const pageErrors = [];

// The module's figures for these amounts, straight from it.
function moduleOdds(baseUnit, balance, goal, maxLoss) {
    const code = `
import json, sys
sys.path.insert(0, ${JSON.stringify(moduleDir)})
import Tandem_Chip_Odds as o
live = o.live_odds(${baseUnit}, ${balance}, ${goal}, ${maxLoss}, 500)
sim = o.simulator_odds(${baseUnit}, ${balance}, ${goal}, ${maxLoss})
units = [o.live_odds(u, ${balance}, ${goal}, ${maxLoss}, 500) for u in ${JSON.stringify(CHIPS)}]
searched = o.base_unit_odds(${JSON.stringify(CHIPS)}, ${balance}, ${goal}, ${maxLoss})
print(json.dumps({"live": [live.goal, live.floor, live.table_limit, live.rounds, -live.change],
                  "simulator": [sim.goal, -sim.change],
                  "units": [u.goal for u in units],
                  "searched": [u is not None for _, u in searched]}))`;
    const run = spawnSync(python, ["-c", code], { encoding: "utf8" });
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
}

const pct = (share) => (100 * share).toFixed(2) + " %";

// A duration as the page writes it: "42 s", "7 min 54 s", "1 h 51 min".
function duration(seconds) {
    const whole = Math.round(seconds);
    const [hours, minutes] = [Math.floor(whole / 3600), Math.floor((whole % 3600) / 60)];
    if (hours) return `${hours} h ${minutes} min`;
    return minutes ? `${minutes} min ${whole % 60} s` : `${whole} s`;
}

function startHost() {
    const started = startWebHost(environment, join(scratch, "runs"));
    server = started.server;
    return started.address;
}

// Screenshots of the page as it is, 1100 and 360 px wide; the narrow one
// without sideways scrolling.
async function snapBothWidths(name) {
    // Once the readings beside the amounts and the plan are of what the form holds.
    await page.waitForFunction(
        () =>
            ["base_unit", "initial_balance", "goal", "max_loss"].every(
                (id) =>
                    document.getElementById(id + "_note")?.textContent ===
                    "= " + Number(document.getElementById(id).value).toFixed(2) + " EUR",
            ) && !document.getElementById("plan_panel").classList.contains("stale"),
    );
    await page.screenshot({ path: join(screenshots, `${name}_1100.png`), fullPage: true });
    await page.setViewportSize({ width: 360, height: 800 });
    try {
        assert.ok(
            await page.evaluate(() => document.documentElement.scrollWidth <= 360),
            `${name}: the page scrolls sideways at 360 px`,
        );
        await page.screenshot({ path: join(screenshots, `${name}_360.png`), fullPage: true });
    } finally {
        await page.setViewportSize({ width: 1100, height: 1000 });
    }
}

async function typeAmounts(amounts) {
    for (const [name, value] of Object.entries(amounts)) {
        await page.fill(`#${name}`, value);
    }
}

function text(selector) {
    return page.textContent(selector);
}

before(async () => {
    const url = await startHost();
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1100, height: 1000 } });
    page.on("pageerror", (error) => pageErrors.push(error.message));
    page.on("response", (response) => {
        if (response.status() >= 400) pageErrors.push(`${response.status()} for ${response.url()}`);
    });
    await page.goto(url);
    mkdirSync(screenshots, { recursive: true });
});

after(async () => {
    await browser?.close();
    await stopWebHost(server);
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page raised errors or was refused");
});

describe("the exact odds on the host page", () => {
    test("they follow the amounts before any button is pressed, for Rudovo Zeri only", async () => {
        await typeAmounts(AMOUNTS);
        assert.equal(await page.isVisible("#exact_odds"), false);
        await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
        // Odds only for what a start would take: a split chosen too.
        await page.waitForFunction(() =>
            /: Choose Random Split or Custom Split\.$/.test(
                document.getElementById("exact_odds").textContent,
            ),
        );
        await page.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Random");
        const expected = moduleOdds(0.1, 100, 20, 50);
        await page.waitForSelector("#exact_goal");
        assert.equal(await text("#exact_goal"), pct(expected.live[0]));
        assert.equal(await text("#exact_floor"), pct(expected.live[1]));
        assert.equal(await text("#exact_table_limit"), pct(expected.live[2]));
        assert.equal(await text("#exact_rounds"), expected.live[3].toFixed(1) + " rounds");
        assert.equal(await text("#exact_loss"), expected.live[4].toFixed(2) + " EUR");
        assert.equal(
            await text("#simulator_exact"),
            "exactly " +
                pct(expected.simulator[0]) +
                ", expected loss " +
                expected.simulator[1].toFixed(2) +
                " EUR",
        );
        assert.match(
            await text("#odds_words"),
            /gain over the balance, not a balance.*reaches 120\.00 EUR.*loses on average/,
        );

        // A new goal, typed: the odds follow without a press.
        await page.fill("#goal", "40");
        const later = moduleOdds(0.1, 100, 40, 50);
        await page.waitForFunction(
            (want) => document.getElementById("exact_goal")?.textContent === want,
            pct(later.live[0]),
        );
        await page.fill("#goal", AMOUNTS.goal);
        await page.waitForFunction(
            (want) => document.getElementById("exact_goal")?.textContent === want,
            pct(expected.live[0]),
        );

        // Another strategy: no odds.
        await page.selectOption("#option_menu_strategy", "Quadrants");
        await page.waitForSelector("#exact_odds", { state: "hidden" });
        await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
        await page.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Random");
        await page.waitForSelector("#exact_goal");
        pageErrors.splice(
            0,
            pageErrors.length,
            ...pageErrors.filter((error) => !/^400 for .*\/api\/odds$/.test(error)),
        );
    });

    test("the chart shows every chip of the table with its chance and loss at this table", async () => {
        const expected = moduleOdds(0.1, 100, 20, 50);
        const rows = await page.$$eval("#base_unit_bars .bu-row", (found) =>
            found.map((row) => ({
                unit: row.dataset.baseUnit,
                value: row.querySelector(".bu-value")?.textContent ?? null,
                width: row.querySelector(".bu-bar")?.style.width ?? null,
                loss: row.querySelector(".bu-loss")?.textContent ?? null,
                best: row.classList.contains("bu-best"),
                skipped: row.querySelector(".bu-tag-skipped")?.textContent ?? false,
            })),
        );
        assert.deepEqual(
            rows.map((row) => row.unit),
            CHIPS.map(String),
        );
        expected.units.forEach((goal, index) => {
            const row = rows[index];
            assert.equal(row.value, pct(goal));
            assert.ok(Math.abs(parseFloat(row.width) - 100 * goal) < 1e-3, row.width);
            assert.match(row.loss, /^expected loss [0-9]+\.[0-9]{2} EUR$/);
            assert.equal(
                row.skipped,
                // The search leaves out a chip above the goal of 20.
                expected.searched[index]
                    ? false
                    : "not tried by the search: above the goal of 20.00 EUR",
                `${row.unit}: tried by the search?`,
            );
        });
        const solved = expected.units.map((goal, i) => [goal, i]);
        const best = solved.reduce((a, b) => (b[0] > a[0] ? b : a))[1];
        assert.deepEqual(
            rows.filter((row) => row.best).map((row) => row.unit),
            [String(CHIPS[best])],
        );
    });

    test(
        "the simulation comes with its interval beside the exact value of its rules; the " +
            "search's pick is marked and judged against the best chip at this table",
        async () => {
            await page.click("#goal_probability_button");
            await page.waitForSelector("#goal_probability[data-state=finished]", {
                timeout: 120000,
            });
            const estimate = parseFloat(await text("#goal_probability"));
            const half = 196 * Math.sqrt(((estimate / 100) * (1 - estimate / 100)) / 10000);
            assert.equal(
                await text("#simulator_estimate"),
                `simulated ${estimate.toFixed(2)} % ± ${half.toFixed(2)} (10 000 sessions)`,
            );

            await page.click("#optimal_base_unit_button");
            await page.waitForSelector("#optimal_base_unit[data-state=finished]", {
                timeout: 120000,
            });
            await page.waitForSelector("#base_unit_verdict");
            const pick = await page.$eval("#base_unit_bars .bu-pick", (row) => ({
                unit: row.dataset.baseUnit,
                band: Boolean(row.querySelector(".bu-interval")),
                tag: row.querySelector(".bu-tag-pick")?.textContent ?? "",
            }));
            assert.equal(parseFloat(await text("#optimal_base_unit")), Number(pick.unit));
            assert.match(await text("#optimal_base_unit"), /^[0-9]+\.[0-9]{2} EUR: /);
            assert.ok(pick.band, "the pick's bar carries the simulation's interval");
            assert.match(
                pick.tag,
                /^the strategy's pick: simulated [0-9.]+ % ± [0-9.]+ \(10 000 sessions\), exactly [0-9.]+ % under its simpler rules$/,
            );
            const verdict = await text("#base_unit_verdict");
            const best = await page.$eval(
                "#base_unit_bars .bu-best",
                (row) => row.dataset.baseUnit,
            );
            const unit = (value) => Number(value).toFixed(2).replace(".", "\\.") + " EUR";
            if (pick.unit === best) {
                assert.match(verdict, /At this table it is also the best chip: /);
            } else {
                assert.match(
                    verdict,
                    new RegExp(`At this table it is not the best: ${unit(best)} \\(`),
                );
            }
            await page.screenshot({ path: join(screenshots, "odds_panel.png"), fullPage: true });
        },
    );

    test("the page says how the strategy stakes, and why the table limit ends sessions where it does", async () => {
        const rules = await text("#strategy_rules");
        for (const fact of [
            /every stake goes on one split, two numbers side by side on the layout, which pays 17 to 1/,
            /After a loss the same stake is placed again/,
            /after every eighth loss in a row it is doubled: at the 8th, the 16th, the 24th loss in a row/,
            /A win brings the stake back to the base unit/,
            /or when the doubled stake would be above the table's split limit/,
        ]) {
            assert.match(rules, fact);
        }
        assert.equal(await page.isVisible("#strategy_rules"), true);
        // At 100 / 20 / 50 the table limit never stops a session: nothing said of it.
        assert.equal(await page.$("#exact_limit_binds"), null);

        // 56 losses in a row take a stake of 5 past the limit of 500 (5 × 2^7 = 640),
        // which ends about 38 % of these sessions.
        await typeAmounts({
            base_unit: "5",
            initial_balance: "9000",
            goal: "2000",
            max_loss: "9000",
        });
        const expected = moduleOdds(5, 9000, 2000, 9000);
        await page.waitForFunction(
            (want) => document.getElementById("exact_table_limit")?.textContent === want,
            pct(expected.live[2]),
        );
        assert.equal(
            await text("#exact_limit_binds"),
            `The table's split limit ends ${pct(expected.live[2])} of these sessions: 56 losses ` +
                "in a row double the stake of 5.00 EUR 7 times, to 640.00 EUR, above the limit of " +
                `500.00 EUR, and a split loses 56 rounds in a row with a chance of ${pct((35 / 37) ** 56)}.`,
        );
        await snapBothWidths("odds_table_limit");

        // Another strategy: no word of this one's staking.
        await page.selectOption("#option_menu_strategy", "Quadrants");
        assert.equal(await page.isVisible("#strategy_rules"), false);
        await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
        await page.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Random");
        await typeAmounts(AMOUNTS);
        await page.waitForFunction(() =>
            document.getElementById("exact_odds").textContent.includes("reaches 120.00 EUR"),
        );
    });

    test("no chip is the best at this table when none that could be worked out has a real chance", async () => {
        await typeAmounts({
            base_unit: "1",
            initial_balance: "1000000",
            goal: "100000",
            max_loss: "100000",
        });
        await page.waitForSelector("#base_unit_no_chance");
        const chance = spawnSync(
            python,
            [
                "-c",
                `import sys; sys.path.insert(0, ${JSON.stringify(moduleDir)})\n` +
                    "import Tandem_Chip_Odds as o; print(o.live_odds(25, 1000000, 100000, 100000, 500).goal)",
            ],
            { encoding: "utf8" },
        );
        assert.ok(Number(chance.stdout) > 0 && Number(chance.stdout) < 0.00005, chance.stdout);
        const rows = await page.$$eval("#base_unit_bars .bu-row", (found) =>
            found.map((row) => ({
                unit: row.dataset.baseUnit,
                value: row.querySelector(".bu-value")?.textContent ?? null,
                best: row.classList.contains("bu-best"),
                tags: row.querySelector(".bu-tags").textContent,
            })),
        );
        // Every chip the search may try is worked out (the smaller ones are left
        // out, the goal being more than 100000 of them), 25 the likeliest: each
        // shown with its chance, none as the best.
        assert.deepEqual(
            rows.filter((row) => row.value !== null).map((row) => [row.unit, row.value]),
            ["1", "2", "5", "10", "25"].map((unit) => [unit, "less than 0.01 %"]),
        );
        assert.deepEqual(
            rows.filter((row) => row.best || /best/.test(row.tags)),
            [],
        );
        assert.match(
            await text("#base_unit_no_chance"),
            /^No chip that could be worked out gives a real chance to reach the goal: the best, 25\.00 EUR, reaches it with less than 0\.01 % \(not worked out: 0\.10 EUR, 0\.20 EUR, 0\.50 EUR\)\.$/,
        );
        assert.equal(await page.$("#base_unit_unsolved"), null);
        await snapBothWidths("odds_no_real_chance");
        await typeAmounts(AMOUNTS);
        await page.waitForFunction(() => !document.getElementById("base_unit_no_chance"));
    });

    test("the session's length spreads beside its mean, exactly as the module works it out", async () => {
        const grouped = (count) => String(count).replace(/\B(?=(\d{3})+(?!\d))/g, " ");
        for (const amounts of [
            { base_unit: "0.1", initial_balance: "100", goal: "150", max_loss: "50" },
            { base_unit: "1", initial_balance: "100", goal: "20", max_loss: "50" },
        ]) {
            const values = Object.values(amounts).join(", ");
            const run = spawnSync(
                python,
                [
                    "-c",
                    `import sys; sys.path.insert(0, ${JSON.stringify(moduleDir)})\n` +
                        "import Tandem_Chip_Odds as o\n" +
                        `print(*o.live_length([0.5, 0.9, 1], ${values}, 500))`,
                ],
                { encoding: "utf8" },
            );
            assert.equal(run.status, 0, run.stderr);
            const [half, nine, longest] = run.stdout.trim().split(" ").map(Number);
            await typeAmounts(amounts);
            await page.waitForFunction(
                (want) => document.getElementById("exact_length_longest")?.textContent === want,
                grouped(longest) + " rounds",
            );
            const seconds = Number(/rounds of ([0-9.]+) s/.exec(await text("#exact_expected"))[1]);
            const within = (rounds) => `${grouped(rounds)} rounds (${duration(rounds * seconds)})`;
            assert.equal(
                await text("#exact_length"),
                `Beside the mean: half the sessions end within ${within(half)}, 9 in 10 within ` +
                    `${within(nine)} and the longest possible within ${within(longest)}.`,
            );
            assert.equal(await text("#exact_length_half"), grouped(half) + " rounds");
            assert.equal(await text("#exact_length_nine"), grouped(nine) + " rounds");
            if (amounts.goal === "150") {
                // The mean, 266 rounds, says little of an evening at the table.
                assert.deepEqual([half, nine, longest], [206, 564, 2303]);
                assert.equal(await text("#exact_rounds"), "266.4 rounds");
                await snapBothWidths("odds_length");
            }
        }
        // 8 million states: the odds worked out, the length beyond the host's cap for it.
        await typeAmounts({
            base_unit: "0.5",
            initial_balance: "1000000",
            goal: "50000",
            max_loss: "50000",
        });
        await page.waitForFunction(
            () =>
                document.getElementById("exact_length")?.textContent ===
                "How long beyond the mean: too long a session to work out exactly.",
        );
        assert.match(await text("#exact_goal"), / %$/); // worked out: a chance, tiny as it is
        await typeAmounts(AMOUNTS);
        await page.waitForFunction(
            (want) => document.getElementById("exact_goal")?.textContent === want,
            pct(moduleOdds(0.1, 100, 20, 50).live[0]),
        );
    });

    test("the times are those of the speed chosen, at the table and on the wall clock", async () => {
        await typeAmounts({ base_unit: "1", initial_balance: "100", goal: "20", max_loss: "50" });
        const rounds = moduleOdds(1, 100, 20, 50).live[3];
        // The table's rounds of 25 s (a window of 15 s and a spin of 10 s); at
        // ten times real time its window lasts 3 s of the wall clock, 30 s of its own.
        for (const [speed, round, wall] of [
            ["virtual", 25, null],
            ["1", 25, null],
            ["10", 40, 4],
        ]) {
            await page.selectOption("#table_speed", speed);
            const headline =
                `, about ${duration(rounds * round)} at the table` +
                (wall ? `, ${duration(rounds * wall)} at 10× real time` : "") +
                ` (rounds of ${round} s)`;
            await page.waitForFunction(
                (want) => document.getElementById("exact_expected")?.textContent.includes(want),
                headline,
            );
            const half = Number((await text("#exact_length_half")).split(" ")[0]);
            assert.ok(
                (await text("#exact_length")).includes(
                    `within ${half} rounds (${duration(half * round)}` +
                        (wall ? `, ${duration(half * wall)} at 10× real time)` : ")"),
                ),
            );
            await page.waitForFunction(
                (want) =>
                    !document.getElementById("plan_panel").classList.contains("stale") &&
                    document.getElementById("plan_loss_limit")?.textContent.includes(want),
                wall ? " at this table, " : " at this table)",
            );
            if (wall) {
                assert.match(
                    await text("#plan_loss_limit"),
                    / \([0-9a-z ]+ at this table, [0-9a-z ]+ at 10× real time\)\.$/,
                );
                await snapBothWidths("odds_at_ten_times");
            }
        }
        await page.selectOption("#table_speed", "virtual");
        await typeAmounts(AMOUNTS);
        await page.waitForFunction(
            (want) => document.getElementById("exact_goal")?.textContent === want,
            pct(moduleOdds(0.1, 100, 20, 50).live[0]),
        );
    });

    test("every chip the module solves has its chance; at 10 / 10000 / 3000 / 10000 0.20 EUR is best", async () => {
        await typeAmounts({
            base_unit: "10",
            initial_balance: "10000",
            goal: "3000",
            max_loss: "10000",
        });
        const expected = moduleOdds(10, 10000, 3000, 10000);
        await page.waitForFunction(
            (want) => document.getElementById("exact_goal")?.textContent === want,
            pct(expected.live[0]),
        );
        await page.waitForSelector("#base_unit_bars .bu-best");
        const rows = await page.$$eval("#base_unit_bars .bu-row", (found) =>
            found.map((row) => ({
                unit: row.dataset.baseUnit,
                value: row.querySelector(".bu-value")?.textContent ?? null,
                best: row.classList.contains("bu-best"),
            })),
        );
        assert.deepEqual(
            rows.map((row) => [row.unit, row.value]),
            CHIPS.map((chip, index) => [String(chip), pct(expected.units[index])]),
        );
        assert.deepEqual(
            rows.filter((row) => row.best).map((row) => row.unit),
            ["0.2"],
        );
        assert.equal(await page.$("#base_unit_unsolved"), null);
        assert.doesNotMatch(await text("#base_unit_chart"), /too long a session/);
        await snapBothWidths("odds_every_chip");
        await typeAmounts(AMOUNTS);
        await page.waitForFunction(
            (want) => document.getElementById("exact_goal")?.textContent === want,
            pct(moduleOdds(0.1, 100, 20, 50).live[0]),
        );
    });

    test("amounts the host refuses get its one line, and no odds", async () => {
        await page.fill("#max_loss", "500");
        await page.waitForFunction(() =>
            /^No odds: The loss limit must not be above the balance\./.test(
                document.getElementById("exact_odds").textContent,
            ),
        );
        assert.equal(await page.isVisible("#base_unit_chart"), false);
        pageErrors.splice(
            0,
            pageErrors.length,
            ...pageErrors.filter((error) => !error.startsWith("400 ")),
        );
        await page.fill("#max_loss", AMOUNTS.max_loss);
        await page.waitForSelector("#exact_goal");
    });
});
