// The plan on the host page, in headless Chromium: under the exact odds, for
// the chance the player types, the loss limit the form's goal needs and the
// largest goal its loss limit allows, in words, with the module's own
// amounts and figures, and two charts with the form's session marked; a
// chance that is no chance is refused in words, and Enter in the chance
// starts no session; for amounts the host refuses no plan is asked.
// Screenshot: build/screenshots/plan_panel.png.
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
const scratch = mkdtempSync(join(tmpdir(), "plan-"));
const environment = {
    ...process.env,
    APPDATA: join(scratch, "appdata"),
    TANDEM_TABLE_SPLIT_LIMIT: "500",
};

let server;
let browser;
let page;
const pageErrors = [];

// The module's plan for the page's amounts (base unit 1, balance 100, goal
// 20, loss limit 50), straight from it.
function modulePlan(chance) {
    const code = `
import json, sys
sys.path.insert(0, ${JSON.stringify(moduleDir)})
import Tandem_Chip_Odds as o
loss, at_loss = o.smallest_loss_limit(${chance}, 1, 100, 20, 500)
goal, at_goal = o.largest_goal(${chance}, 1, 100, 50, 500)
print(json.dumps({"loss": loss, "loss_goal": at_loss.goal, "loss_cost": -at_loss.change,
                  "goal": goal, "goal_goal": at_goal.goal, "form": o.live_odds(1, 100, 20, 50, 500).goal}))`;
    const run = spawnSync(python, ["-c", code], { encoding: "utf8" });
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
}

const pct = (share) => (100 * share).toFixed(2) + " %";

before(async () => {
    const started = startWebHost(environment, join(scratch, "runs"));
    server = started.server;
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1100, height: 1100 } });
    page.on("pageerror", (error) => pageErrors.push(error.message));
    page.on("response", (response) => {
        // a chance and amounts the host refuses are typed on purpose
        const refusedOnPurpose =
            response.status() === 400 && /\/api\/(plan|odds)$/.test(response.url());
        if (response.status() >= 400 && !refusedOnPurpose) {
            pageErrors.push(`${response.status()} for ${response.url()}`);
        }
    });
    await page.goto(await started.address);
    mkdirSync(screenshots, { recursive: true });
});

after(async () => {
    await browser?.close();
    await stopWebHost(server);
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page raised errors or was refused");
});

describe("the plan on the host page", () => {
    test("it names the module's loss limit and goal for the chance typed", async () => {
        for (const [name, value] of Object.entries({
            base_unit: "1",
            initial_balance: "100",
            goal: "20",
            max_loss: "50",
        })) {
            await page.fill(`#${name}`, value);
        }
        assert.equal(await page.isVisible("#plan_panel"), false);
        await page.selectOption("#option_menu_strategy", "Rudovo Zeri");
        // The odds, and with them the plan, wait for a split as a start does.
        await page.selectOption("#option_menu_tandem_chip", "Rudovo Zeri Random");
        const plan = modulePlan(0.7);
        await page.waitForSelector("#plan_loss_limit");
        const lossLine = await page.textContent("#plan_loss_limit");
        assert.ok(
            lossLine.startsWith(
                "For a 70 % chance to gain 20.00 EUR at a base unit of 1.00 EUR, set the " +
                    `loss limit to at least ${plan.loss.toFixed(2)} EUR: the session then ` +
                    `reaches it with ${pct(plan.loss_goal)}, loses ${plan.loss_cost.toFixed(2)} ` +
                    "EUR on average and lasts about ",
            ),
            lossLine,
        );
        assert.match(
            await page.textContent("#plan_goal"),
            new RegExp(
                `^With the loss limit of 50\\.00 EUR, the largest goal with a 70 % chance is ` +
                    `${plan.goal.toFixed(2).replace(".", "\\.")} EUR: the session then reaches it with ` +
                    `${pct(plan.goal_goal).replace(".", "\\.")}`,
            ),
        );
        for (const chart of ["#plan_by_loss_limit", "#plan_by_goal"]) {
            assert.match(
                await page.textContent(`${chart} circle title`),
                new RegExp(`${pct(plan.form).replace(".", "\\.")}$`),
            );
        }
        await page.screenshot({ path: join(screenshots, "plan_panel.png"), fullPage: true });

        // Another chance, typed: the plan follows.
        const half = modulePlan(0.5);
        await page.fill("#plan_percent", "50");
        await page.waitForFunction(
            (want) => document.getElementById("plan_loss_limit")?.textContent.includes(want),
            `at least ${half.loss.toFixed(2)} EUR`,
        );
        // Typed with a decimal comma, the chance is read as the amounts are, never as 505.
        await page.fill("#plan_percent", "50,5");
        await page.waitForFunction(() =>
            document
                .getElementById("plan_loss_limit")
                ?.textContent.startsWith("For a 50.5 % chance"),
        );
    });

    test("a chance that is no chance is refused in words, and Enter starts nothing", async () => {
        await page.fill("#plan_percent", "100");
        await page.waitForFunction(
            () =>
                document.querySelector("#plan_results .odds-refused")?.textContent ===
                "No plan: The chance wanted must be above 0 % and below 100 %.",
        );
        await page.press("#plan_percent", "Enter");
        await page.waitForTimeout(300);
        assert.equal(await page.isVisible("#session_panel"), false);
        assert.equal(await page.textContent("#form_status"), "");

        // Amounts the host refuses: the odds above say why, and no plan is
        // asked, whatever chance is typed then.
        await page.fill("#max_loss", "500");
        await page.waitForFunction(
            () =>
                document.querySelector("#plan_results .odds-refused")?.textContent ===
                "No plan for these amounts: the exact odds above say why.",
        );
        const asked = [];
        page.on("request", (request) => request.url().endsWith("/api/plan") && asked.push(1));
        await page.fill("#plan_percent", "70");
        await page.waitForTimeout(500);
        assert.deepEqual(asked, []);
        assert.equal(
            await page.textContent("#plan_results .odds-refused"),
            "No plan for these amounts: the exact odds above say why.",
        );
    });

    test("a plan of one round says one round, and an empty chance is missing", async () => {
        // A loss limit of one base unit: the session is a single round.
        for (const [name, value] of Object.entries({ goal: "17", max_loss: "1" })) {
            await page.fill(`#${name}`, value);
        }
        await page.fill("#plan_percent", "5");
        await page.waitForFunction(() =>
            document.getElementById("plan_goal")?.textContent.includes("17.00 EUR:"),
        );
        for (const line of ["#plan_loss_limit", "#plan_goal"]) {
            assert.match(
                await page.textContent(line),
                / lasts about 1 round \(25 s at this table\)\.$/,
            );
        }
        await page.fill("#plan_percent", "");
        await page.waitForFunction(
            () =>
                document.querySelector("#plan_results .odds-refused")?.textContent ===
                "No plan: The chance wanted is missing.",
        );
    });
});
