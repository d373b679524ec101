// The plan of the session the form describes, from the host's /api/plan
// (the module's smallest_loss_limit and largest_goal): for a chance the
// player types, the loss limit the form's goal needs and the largest goal
// the form's loss limit allows, in the player's words, with two charts of
// the chance to reach the goal against the loss limit and against the goal,
// the form's own amounts marked. Shown under the exact odds, for
// "Rudovo Zeri" only, following them as the amounts are typed.

// The chance typed into the plan's own field is asked about once the typing
// pauses; amounts typed into the form are asked about as soon as the odds
// above follow them, which wait for the typing to pause already.
const PLAN_DEBOUNCE_MS = 150;
const PLAN_DEFAULT_PERCENT = "70";
let planTimer = null;
let planAsked = 0;

// oddsElement, percentText, durationText, plural and wallText are the odds
// panel's (odds_panel.js, loaded before this file).

// "the session then reaches it with 71.23 %, loses 1.45 EUR on average and
// lasts about 22 rounds (9 min 10 s at this table)", with the wall clock's
// time beside it where the table runs faster than real time.
function planCost(odds, plan) {
    const currency = plan.currency;
    return (
        "the session then reaches it with " +
        percentText(odds.goal) +
        ", loses " +
        money(odds.expected_loss, currency) +
        " on average and lasts about " +
        plural(Math.round(odds.rounds), "round") +
        " (" +
        durationText(odds.seconds) +
        " at this table" +
        wallText(odds.wall_seconds, plan.pace) +
        ")"
    );
}

function lossLimitText(plan) {
    const c = plan.currency;
    const wanted =
        "For a " +
        plan.percent +
        " % chance to gain " +
        money(plan.goal, c) +
        " at a base unit of " +
        money(plan.base_unit, c) +
        ", ";
    const found = plan.loss_limit;
    if (found && found.refused) {
        return wanted + "no loss limit could be solved exactly: " + found.refused + ".";
    }
    if (!found) {
        return (
            wanted + "no loss limit up to the balance of " + money(plan.balance, c) + " is enough."
        );
    }
    return (
        wanted +
        "set the loss limit to at least " +
        money(found.amount, c) +
        ": " +
        planCost(found.odds, plan) +
        "."
    );
}

function goalText(plan) {
    const c = plan.currency;
    const wanted = "With the loss limit of " + money(plan.max_loss, c) + ", ";
    const found = plan.largest_goal;
    if (found && found.refused) {
        return wanted + "the largest goal could not be solved exactly: " + found.refused + ".";
    }
    if (!found) {
        return wanted + "no goal of 0.01 " + c + " or more has a " + plan.percent + " % chance.";
    }
    return (
        wanted +
        "the largest goal with a " +
        plan.percent +
        " % chance is " +
        money(found.amount, c) +
        ": " +
        planCost(found.odds, plan) +
        "."
    );
}

// The charts' look, in the colours of the page's other odds (styles.css is
// the page's; the charts carry their own presentation attributes).
const PLAN_LOOK = {
    grid: { stroke: "#ece7dc", "stroke-width": 1 },
    axis: { fill: "#5a5448", "font-size": 11 },
    wanted: { stroke: "#b06000", "stroke-width": 1.5, "stroke-dasharray": "5 4" },
    curve: { fill: "none", stroke: "#7d9cc0", "stroke-width": 2.5 },
    mark: { fill: "#1b4f8a", stroke: "#faf8f3", "stroke-width": 1.5 },
};

// A chart of the chance to reach the goal (0 to 100 %) against an amount:
// the curve, the chance asked for as a dashed line, the form's own amount as
// a dot.
function planChart(id, title, points, mark, wanted, currency) {
    const ns = "http://www.w3.org/2000/svg";
    const width = 420,
        height = 170,
        left = 40,
        right = 10,
        top = 10,
        bottom = 32;
    const svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 " + width + " " + height);
    svg.setAttribute("width", "100%");
    svg.style.maxWidth = width + "px";
    svg.style.flex = "1 1 300px";
    svg.setAttribute("id", id);
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", title);
    const solved = points.filter(function (p) {
        return p.chance !== null;
    });
    const xs = points
        .map(function (p) {
            return p.amount;
        })
        .concat([mark.amount]);
    const low = Math.min.apply(null, xs),
        high = Math.max.apply(null, xs);
    const x = function (v) {
        return left + (high > low ? (v - low) / (high - low) : 0.5) * (width - left - right);
    };
    const y = function (share) {
        return top + (1 - share) * (height - top - bottom);
    };
    const add = function (tag, attributes, text) {
        const element = document.createElementNS(ns, tag);
        const look = PLAN_LOOK[attributes.look] || {};
        delete attributes.look;
        Object.keys(look).forEach(function (key) {
            element.setAttribute(key, look[key]);
        });
        Object.keys(attributes).forEach(function (key) {
            element.setAttribute(key, attributes[key]);
        });
        if (text !== undefined) {
            element.textContent = text;
        }
        svg.append(element);
        return element;
    };
    [0, 0.5, 1].forEach(function (share) {
        add("line", { x1: left, x2: width - right, y1: y(share), y2: y(share), look: "grid" });
        add(
            "text",
            { x: left - 4, y: y(share) + 4, look: "axis", "text-anchor": "end" },
            100 * share + " %",
        );
    });
    [low, high].forEach(function (v, i) {
        add(
            "text",
            { x: x(v), y: height - 16, look: "axis", "text-anchor": i ? "end" : "start" },
            money(v, currency),
        );
    });
    add(
        "text",
        { x: (left + width - right) / 2, y: height - 3, look: "axis", "text-anchor": "middle" },
        title,
    );
    add("line", { x1: left, x2: width - right, y1: y(wanted), y2: y(wanted), look: "wanted" });
    add("polyline", {
        look: "curve",
        points: solved
            .map(function (p) {
                return x(p.amount).toFixed(1) + "," + y(p.chance).toFixed(1);
            })
            .join(" "),
    });
    if (mark.chance !== null) {
        add("circle", { cx: x(mark.amount), cy: y(mark.chance), r: 4, look: "mark" }).append(
            planElementNS(
                ns,
                "title",
                "the form: " + money(mark.amount, currency) + ", " + percentText(mark.chance),
            ),
        );
    }
    return svg;
}

function planElementNS(ns, tag, text) {
    const element = document.createElementNS(ns, tag);
    element.textContent = text;
    return element;
}

function showPlan(panel, plan) {
    const results = panel.querySelector("#plan_results");
    results.replaceChildren(
        oddsElement("p", null, lossLimitText(plan), "plan_loss_limit"),
        oddsElement("p", null, goalText(plan), "plan_goal"),
    );
    const charts = oddsElement("div", null);
    charts.style.display = "flex";
    charts.style.flexWrap = "wrap";
    charts.style.gap = "0.75rem";
    charts.append(
        planChart(
            "plan_by_loss_limit",
            "loss limit",
            plan.by_loss_limit,
            { amount: plan.max_loss, chance: plan.form_chance },
            plan.chance,
            plan.currency,
        ),
        planChart(
            "plan_by_goal",
            "goal",
            plan.by_goal,
            { amount: plan.goal, chance: plan.form_chance },
            plan.chance,
            plan.currency,
        ),
    );
    results.append(
        charts,
        oddsElement(
            "p",
            "hint",
            "Chance to reach the goal under the live " +
                "rules at the table's split limit, the other amounts as the form has them; the dot is " +
                "the form's session, the dashed line the chance asked for.",
        ),
    );
    panel.classList.remove("stale");
}

function askPlan() {
    const panel = document.getElementById("plan_panel");
    const form = document.getElementById("session_form");
    if (document.getElementById("option_menu_strategy").value !== "Rudovo Zeri") {
        panel.classList.add("hidden");
        return;
    }
    panel.classList.remove("hidden");
    const asked = ++planAsked;
    const fields = formFields(form);
    fields.plan_percent = document.getElementById("plan_percent").value;
    postJson("/api/plan", fields)
        .then(function (answer) {
            if (asked !== planAsked) {
                return;
            }
            if (!answer.ok) {
                panel
                    .querySelector("#plan_results")
                    .replaceChildren(
                        oddsElement(
                            "p",
                            "odds-refused",
                            "No plan: " + (answer.body.error || "the host refused."),
                        ),
                    );
                panel.classList.remove("stale");
                return;
            }
            showPlan(panel, answer.body);
        })
        .catch(function () {
            // a host without the plan: the panel stays as it is
        });
}

function planLater(delay) {
    clearTimeout(planTimer);
    planAsked += 1; // an answer on its way is for amounts no longer asked about
    document.getElementById("plan_panel").classList.add("stale");
    planTimer = setTimeout(askPlan, delay);
}

// The plan follows the exact odds above it: asked for once they show the
// form's session, hidden with them, and not asked for amounts they show
// refused (their line says why).
function followOdds() {
    const odds = document.getElementById("exact_odds");
    const panel = document.getElementById("plan_panel");
    if (odds.classList.contains("hidden")) {
        clearTimeout(planTimer);
        planAsked += 1;
        panel.classList.add("hidden");
        return;
    }
    if (odds.classList.contains("stale")) {
        panel.classList.add("stale");
        return;
    }
    if (!odds.querySelector("#exact_goal")) {
        clearTimeout(planTimer);
        planAsked += 1;
        panel
            .querySelector("#plan_results")
            .replaceChildren(
                oddsElement(
                    "p",
                    "odds-refused",
                    "No plan for these amounts: the exact odds above say why.",
                ),
            );
        panel.classList.remove("hidden", "stale");
        return;
    }
    planLater(0);
}

document.addEventListener("DOMContentLoaded", function () {
    const odds = document.getElementById("exact_odds");
    const form = document.getElementById("session_form");
    if (!odds || !form) {
        return;
    }
    const panel = oddsElement("div", "odds-panel hidden", undefined, "plan_panel");
    panel.setAttribute("aria-live", "polite");
    const ask = oddsElement("p", "plan-ask");
    const label = oddsElement("label", null, "Plan: the chance I want to reach the goal ");
    label.htmlFor = "plan_percent";
    const input = oddsElement("input", null, undefined, "plan_percent");
    // No name: the plan's chance is no part of the saved form.
    // Text, read by the host as the amounts are: a number field would drop a
    // decimal comma ("50,5" as 505) or hand over nothing for what it cannot read.
    input.type = "text";
    input.inputMode = "decimal";
    input.autocomplete = "off";
    input.value = PLAN_DEFAULT_PERCENT;
    input.style.width = "5rem";
    input.addEventListener("input", function (event) {
        event.stopPropagation(); // no amount of the form
        planLater(PLAN_DEBOUNCE_MS);
    });
    input.addEventListener("keydown", function (event) {
        if (event.key === "Enter") {
            event.preventDefault(); // not a start of the session
        }
    });
    ask.append(label, input, " %");
    panel.append(ask, oddsElement("div", null, undefined, "plan_results"));
    odds.after(panel);
    new MutationObserver(followOdds).observe(odds, {
        childList: true,
        attributes: true,
        attributeFilter: ["class"],
    });
});
