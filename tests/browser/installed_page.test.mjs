// The reference host's page after the installation, in headless Chromium:
// the "Rudovo Zeri" controls, their visibility and `required` rules, the
// second-number lists against the strategy module's split table, and the
// form saving the split settings under the select names.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");

const STRATEGY = "#option_menu_strategy";
const SPLIT_OPTION = "#option_menu_tandem_chip";
const FIRST = "#option_menu_tandem_chip_first_number";
const SECOND = "#option_menu_tandem_chip_second_number";
const SPLIT_CONTAINER = "#option_menu_tandem_chip_container";
const NUMBERS_CONTAINER = "#container_tandem_chip_numbers";
const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => String(from + i));

let server;
let site;
let browser;
let page;
let pageErrors;

function startServer() {
    const python = process.env.TANDEM_TEST_PYTHON || "python3";
    server = spawn(python, [join(here, "serve_installed_page.py")], {
        stdio: ["pipe", "pipe", "inherit"],
    });
    return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.once("exit", (code) => reject(new Error(`page server exited with ${code}`)));
        createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    });
}

// What the page shows of the split controls, read in one pass.
function controls() {
    return page.evaluate(
        ([split, numbers, menu, first, second]) => {
            const select = (selector) => {
                const element = document.querySelector(selector);
                return {
                    value: element.value,
                    required: element.getAttribute("required"),
                    shown: element.selectedOptions[0]
                        ? element.selectedOptions[0].textContent
                        : null,
                };
            };
            const hidden = (selector) =>
                document.querySelector(selector).classList.contains("hidden");
            return {
                splitHidden: hidden(split),
                numbersHidden: hidden(numbers),
                menu: select(menu),
                first: select(first),
                second: select(second),
            };
        },
        [SPLIT_CONTAINER, NUMBERS_CONTAINER, SPLIT_OPTION, FIRST, SECOND],
    );
}

function optionsOf(selector) {
    return page.$$eval(`${selector} option`, (options) =>
        options.map((o) => ({ value: o.value, text: o.textContent, disabled: o.disabled })),
    );
}

async function postedForms() {
    const response = await page.request.get(new URL("api/form", site.url).href);
    return response.json();
}

before(async () => {
    site = await startServer();
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    server?.removeAllListeners("exit");
    server?.stdin.end();
});

beforeEach(async () => {
    page = await browser.newPage();
    pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(site.url);
});

afterEach(async () => {
    await page.close();
    assert.deepEqual(pageErrors, [], "the page raised errors");
});

describe("the installed page at load", () => {
    test("offers Rudovo Zeri right after Crimson Lantern", async () => {
        const values = (await optionsOf(STRATEGY)).map((o) => o.value);
        assert.equal(values[values.indexOf("Crimson Lantern") + 1], "Rudovo Zeri");
        assert.equal(values.filter((v) => v === "Rudovo Zeri").length, 1);
    });

    test("hides both containers, requires nothing and shows the placeholders", async () => {
        assert.deepEqual(await controls(), {
            splitHidden: true,
            numbersHidden: true,
            menu: { value: "", required: null, shown: "Choose your split option:" },
            first: { value: "", required: null, shown: "1st number" },
            second: { value: "", required: null, shown: "2nd number" },
        });
        assert.equal(await page.isVisible(SPLIT_OPTION), false);
        assert.equal(await page.isVisible(FIRST), false);
    });

    test("number selects offer 0 to 35 and 1 to 36 after a disabled placeholder", async () => {
        for (const [selector, label, numbers] of [
            [FIRST, "1st number", range(0, 35)],
            [SECOND, "2nd number", range(1, 36)],
        ]) {
            const options = await optionsOf(selector);
            assert.deepEqual(options[0], { value: "", text: label, disabled: true });
            assert.deepEqual(
                options.slice(1).map((o) => [o.value, o.text]),
                numbers.map((n) => [n, n]),
            );
        }
    });

    test("the new controls sit beside the other strategies' options", async () => {
        const parents = await page.evaluate(() =>
            [
                "option_menu_tandem_chip_container",
                "container_tandem_chip_numbers",
                "track_your_charm_number_container",
            ].map((id) => document.getElementById(id).parentElement.id),
        );
        assert.deepEqual(parents, ["options_row", "options_row", "options_row"]);
    });
});

describe("the strategy menu and the split-option select", () => {
    test("Rudovo Zeri shows the split option and requires it; the numbers stay hidden", async () => {
        await page.selectOption(STRATEGY, "Rudovo Zeri");
        const state = await controls();
        assert.equal(state.splitHidden, false);
        assert.equal(state.menu.required, "required");
        assert.equal(state.numbersHidden, true);
        assert.equal(state.first.required, null);
        assert.equal(await page.isVisible(SPLIT_OPTION), true);
        assert.equal(await page.isVisible(FIRST), false);
    });

    test("Custom Split shows and requires both numbers; Random Split undoes it", async () => {
        await page.selectOption(STRATEGY, "Rudovo Zeri");
        await page.selectOption(SPLIT_OPTION, "Rudovo Zeri Custom");
        let state = await controls();
        assert.equal(state.numbersHidden, false);
        assert.deepEqual([state.first.required, state.second.required], ["required", "required"]);
        assert.equal(await page.isVisible(SECOND), true);

        await page.selectOption(SPLIT_OPTION, "Rudovo Zeri Random");
        state = await controls();
        assert.equal(state.numbersHidden, true);
        assert.deepEqual([state.first.required, state.second.required], [null, null]);
        assert.equal(state.menu.required, "required");
    });

    test("another strategy hides and empties the split option and leaves the numbers as they were", async () => {
        await page.selectOption(STRATEGY, "Rudovo Zeri");
        await page.selectOption(SPLIT_OPTION, "Rudovo Zeri Custom");
        await page.selectOption(FIRST, "17");
        await page.selectOption(SECOND, "20");
        await page.selectOption(STRATEGY, "Crimson Lantern");
        const state = await controls();
        assert.equal(state.splitHidden, true);
        assert.deepEqual(state.menu, {
            value: "",
            required: null,
            shown: "Choose your split option:",
        });
        assert.equal(state.numbersHidden, false);
        assert.deepEqual(state.first, { value: "17", required: "required", shown: "17" });
        assert.deepEqual(state.second, { value: "20", required: "required", shown: "20" });
    });

    test("choosing Rudovo Zeri again after another strategy shows the split option again", async () => {
        await page.selectOption(STRATEGY, "Rudovo Zeri");
        await page.selectOption(STRATEGY, "Quadrants");
        await page.selectOption(STRATEGY, "Rudovo Zeri");
        const state = await controls();
        assert.equal(state.splitHidden, false);
        assert.equal(state.menu.required, "required");
        assert.equal(await page.isVisible("#option_menu_quadrants"), false);
    });
});

// As a user gets there: the strategy, then the custom split option.
async function chooseCustomSplit() {
    await page.selectOption(STRATEGY, "Rudovo Zeri");
    await page.selectOption(SPLIT_OPTION, "Rudovo Zeri Custom");
}

describe("the second-number list", () => {
    test("for every first number, the pairs are exactly the strategy's split table", async () => {
        await chooseCustomSplit();
        const pairs = [];
        for (let first = 0; first <= 35; first++) {
            await page.selectOption(FIRST, String(first));
            const options = await optionsOf(SECOND);
            assert.deepEqual(
                options[0],
                { value: "", text: "2nd number", disabled: false },
                `placeholder after first number ${first}`,
            );
            const seconds = options.slice(1);
            assert.ok(seconds.length > 0, `first number ${first} offers a second number`);
            for (const option of seconds) {
                assert.equal(option.text, option.value);
                pairs.push([first, Number(option.value)]);
            }
        }
        // In the order of the first numbers, the lists add up to the table in its own order.
        assert.deepEqual(pairs, site.splits);
        assert.equal(pairs.length, 60);
    });

    test("examples: 0, 1, 3, 17, 32, 33, 34 and 35", async () => {
        const expected = {
            0: ["1", "2", "3"],
            1: ["2", "4"],
            3: ["6"],
            17: ["18", "20"],
            32: ["33", "35"],
            33: ["36"],
            34: ["35"],
            35: ["36"],
        };
        await chooseCustomSplit();
        for (const [first, seconds] of Object.entries(expected)) {
            await page.selectOption(FIRST, first);
            const values = (await optionsOf(SECOND)).map((o) => o.value);
            assert.deepEqual(values, ["", ...seconds], `first number ${first}`);
        }
    });

    test("the rebuilt placeholder is shown, can be chosen and leaves a required select unfilled", async () => {
        await chooseCustomSplit();
        await page.selectOption(FIRST, "17");
        assert.deepEqual((await controls()).second, {
            value: "",
            required: "required",
            shown: "2nd number",
        });
        assert.equal(await page.$eval(SECOND, (s) => s.checkValidity()), false);
        await page.selectOption(SECOND, "20");
        assert.equal(await page.$eval(SECOND, (s) => s.checkValidity()), true);
        await page.selectOption(SECOND, "");
        assert.equal(await page.$eval(SECOND, (s) => s.value), "");
        assert.equal(await page.$eval(SECOND, (s) => s.validity.valueMissing), true);
    });
});

describe("saving the form", () => {
    async function submitAndWait(count) {
        await page.click("#start_session");
        await page.waitForFunction(() => document.getElementById("form_status").textContent !== "");
        assert.equal(await page.textContent("#form_status"), "Session settings saved.");
        const forms = await postedForms();
        assert.equal(forms.length, count);
        return forms.at(-1);
    }

    test("a custom split is saved under the three select names with the amounts", async () => {
        const before = (await postedForms()).length;
        await page.selectOption(STRATEGY, "Rudovo Zeri");
        await page.selectOption(SPLIT_OPTION, "Rudovo Zeri Custom");
        await page.selectOption(FIRST, "17");
        await page.selectOption(SECOND, "20");
        await page.fill("#base_unit", "0.5");
        const form = await submitAndWait(before + 1);
        assert.equal(form.option_menu_strategy, "Rudovo Zeri");
        assert.equal(form.option_menu_tandem_chip, "Rudovo Zeri Custom");
        assert.equal(form.option_menu_tandem_chip_first_number, "17");
        assert.equal(form.option_menu_tandem_chip_second_number, "20");
        assert.deepEqual(
            [form.base_unit, form.initial_balance, form.goal, form.max_loss],
            ["0.5", "100", "150", "50"],
        );
    });

    test("a random split is saved with its option value and blank numbers", async () => {
        const before = (await postedForms()).length;
        await page.selectOption(STRATEGY, "Rudovo Zeri");
        await page.selectOption(SPLIT_OPTION, "Rudovo Zeri Random");
        const form = await submitAndWait(before + 1);
        assert.equal(form.option_menu_tandem_chip, "Rudovo Zeri Random");
        assert.equal(form.option_menu_tandem_chip_first_number, "");
        assert.equal(form.option_menu_tandem_chip_second_number, "");
    });

    test("a required split setting left open is the host's to refuse, not the browser's", async () => {
        const before = (await postedForms()).length;
        await page.selectOption(STRATEGY, "Rudovo Zeri");
        assert.equal(await page.$eval("#session_form", (f) => f.checkValidity()), false);
        await page.selectOption(SPLIT_OPTION, "Rudovo Zeri Custom");
        await page.selectOption(FIRST, "0");
        // The controls still say what they need; the browser adds no message
        // of its own (the form is novalidate): the host answers with one line.
        assert.equal(await page.$eval("#session_form", (f) => f.checkValidity()), false);
        const open = await submitAndWait(before + 1);
        assert.equal(open.option_menu_tandem_chip_second_number, "");
        await page.selectOption(SECOND, "3");
        const form = await submitAndWait(before + 2);
        assert.deepEqual(
            [form.option_menu_tandem_chip_first_number, form.option_menu_tandem_chip_second_number],
            ["0", "3"],
        );
    });
});

test("screenshot of the installed page with a custom split chosen", async () => {
    await page.setViewportSize({ width: 1100, height: 900 });
    await page.selectOption(STRATEGY, "Rudovo Zeri");
    await page.selectOption(SPLIT_OPTION, "Rudovo Zeri Custom");
    await page.selectOption(FIRST, "17");
    const folder = join(root, "build", "screenshots");
    mkdirSync(folder, { recursive: true });
    await page.screenshot({ path: join(folder, "installed_page.png"), fullPage: true });
});
