// The exact odds of the session the form describes, from the host's
// /api/odds: under "Goal probability" the odds of the session that "Start
// session" plays at this table (its split limit included): the chances, the
// expected rounds, time, stakes and loss, how the length spreads beside its
// mean; beside them the strategy's own simulation, which plays simpler
// rules, with its 95 % interval and the exact value of those rules. Under "Optimal base unit" a chart of every chip of
// the table with its chance and expected loss at this table, the best among
// the chips that could be worked out, and the strategy's pick, always marked.
// The odds follow the amounts as they are typed (debounced), for "Rudovo
// Zeri" only.

// How long the typing must pause before the odds are asked for: the host
// answers in a few tens of milliseconds at most, so the odds follow the last
// key within about 0.15 s (bench/page_odds.mjs).
const ODDS_DEBOUNCE_MS = 120;
const ODDS_STRATEGY = "Rudovo Zeri";
const ODDS_INPUTS = [
    "base_unit",
    "initial_balance",
    "goal",
    "max_loss",
    "casino",
    "table",
    "currency",
    "option_menu_strategy",
];
// What the simpler rules of the strategy's simulation leave out, and what a
// figure that could not be worked out says instead.
const SIMPLER_RULES = "no table limit, and its count of losses in a row runs on after a win";
const UNSOLVED = "too long a session to work out exactly";
// A share of the sessions that the table's split limit ends, from which the
// headline says why (the run of losses that takes the stake above it).
const LIMIT_BINDS = 0.01;
// Below this a chance reads "less than 0.01 %": no real chance, and no chip
// with it is the best at this table.
const REAL_CHANCE = 0.00005;
let oddsTimer = null;
let oddsAsked = 0;
let oddsShown = null;
// One request at a time: amounts typed while one is answered are asked
// about when it has been (a large session takes the host a moment to refuse).
let oddsInFlight = false;
let oddsAgain = false;
// The last estimates, for the amounts the odds were asked for.
const oddsEstimates = { probability: null, optimal_base_unit: null };

// A percentage as the page shows it, and a share (0 to 1) as one.
function percentageText(percentage) {
    return Number(percentage).toFixed(2) + " %";
}

// An exact chance that is neither nothing nor certain never reads as 0.00 %
// or 100.00 %.
function percentText(share) {
    const value = Math.min(1, Math.max(0, Number(share)));
    if (value > 0 && value < 0.00005) {
        return "less than 0.01 %";
    }
    if (value < 1 && value > 0.99995) {
        return "more than 99.99 %";
    }
    return percentageText(100 * value);
}

// Half the 95 % interval of an estimate in percent, in percentage points.
function estimateInterval(percentage, sessions) {
    const share = percentage / 100;
    return 196 * Math.sqrt((share * (1 - share)) / sessions);
}

function countText(count) {
    return String(count).replace(/\B(?=(\d{3})+(?!\d))/g, " ");
}

// "1 round", "2 rounds".
function plural(count, word, text) {
    return (text === undefined ? String(count) : text) + " " + word + (count === 1 ? "" : "s");
}

function oddsElement(tag, className, text, id) {
    const element = document.createElement(tag);
    if (className) {
        element.className = className;
    }
    if (id) {
        element.id = id;
    }
    if (text !== undefined) {
        element.textContent = text;
    }
    return element;
}

// An odds entry that was worked out (not refused, not left out).
function solved(found) {
    return Boolean(found) && !found.refused;
}

// A session that ends before its first round: its first stake is above the
// table's split limit, so the table limit stops it at once.
function endsAtOnce(found) {
    return solved(found) && found.rounds === 0 && found.table_limit === 1;
}

function atOnceText(odds) {
    return (
        "it ends before its first round: its first stake is above the table's split limit of " +
        money(odds.split_limit, odds.currency)
    );
}

// The run of losses in a row after which the doubled stake is above the
// table's split limit: the stake doubles at every eighth loss in a row, in
// whole cents.
function limitRun(baseUnit, splitLimit) {
    let cents = Math.round(100 * Number(baseUnit));
    let doublings = 0;
    while (cents / 100 <= Number(splitLimit)) {
        cents *= 2;
        doublings += 1;
    }
    return { losses: 8 * doublings, doublings: doublings, stake: cents / 100 };
}

// Why the table's split limit ends the share of the sessions it does.
function limitBindsText(odds) {
    const currency = odds.currency;
    const run = limitRun(odds.arguments[0], odds.split_limit);
    return (
        "The table's split limit ends " +
        percentText(odds.live.table_limit) +
        " of these sessions: " +
        run.losses +
        " losses in a row double the stake of " +
        money(odds.arguments[0], currency) +
        " " +
        plural(run.doublings, "time") +
        ", to " +
        money(run.stake, currency) +
        ", above the limit of " +
        money(odds.split_limit, currency) +
        ", and a split loses " +
        run.losses +
        " rounds in a row with a chance of " +
        percentText(Math.pow(35 / 37, run.losses)) +
        "."
    );
}

function simulationText(percentage, sessions) {
    return (
        "simulated " +
        percentageText(percentage) +
        " ± " +
        estimateInterval(percentage, sessions).toFixed(2) +
        " (" +
        countText(sessions) +
        " sessions)"
    );
}

// The time of a session on the wall clock, where the form's table runs
// faster than real time (", 54 s at 10× real time"); nothing otherwise: in
// real time it is the table's own, and the fastest speed takes moments.
function wallText(wallSeconds, pace) {
    if (
        !pace ||
        !pace.speed ||
        pace.speed <= 1 ||
        wallSeconds === null ||
        wallSeconds === undefined
    ) {
        return "";
    }
    return ", " + durationText(wallSeconds) + " at " + pace.speed + "× real time";
}

function sameArguments(job, odds) {
    return Boolean(job && odds) && JSON.stringify(job.arguments) === JSON.stringify(odds.arguments);
}

// --- Goal probability: the odds of the session at this table -----------------------

function showSessionOdds(odds) {
    const panel = document.getElementById("exact_odds");
    const currency = odds.currency;
    const live = odds.live;
    panel.replaceChildren();
    if (!solved(live)) {
        panel.append(
            oddsElement(
                "p",
                "odds-refused",
                "The odds at this table: " +
                    UNSOLVED +
                    " (the strategy's simulation, Goal probability, still answers).",
                "exact_unsolved",
            ),
        );
    } else {
        const chances = oddsElement("p", "odds-headline");
        chances.append(
            "At this table (split limit " +
                money(odds.split_limit, currency) +
                ") the session reaches the goal with a chance of ",
            oddsElement("strong", null, percentText(live.goal), "exact_goal"),
            "; it stops at the loss floor with ",
            oddsElement("span", null, percentText(live.floor), "exact_floor"),
            " and at the table limit with ",
            oddsElement("span", null, percentText(live.table_limit), "exact_table_limit"),
            ".",
        );
        if (live.table_limit >= LIMIT_BINDS && !endsAtOnce(live)) {
            chances.append(
                " ",
                oddsElement("span", null, limitBindsText(odds), "exact_limit_binds"),
            );
        }
        panel.append(chances);
        const expected = oddsElement("p", null, undefined, "exact_expected");
        expected.append(
            "On average it lasts ",
            oddsElement(
                "span",
                null,
                plural(live.rounds, "round", live.rounds.toFixed(1)),
                "exact_rounds",
            ),
            ", about " +
                durationText(live.seconds) +
                " at the table" +
                wallText(live.wall_seconds, odds.pace) +
                " (rounds of " +
                odds.pace.round_seconds +
                " s), stakes " +
                money(live.staked, currency) +
                " in all and loses ",
            oddsElement("strong", null, money(live.expected_loss, currency), "exact_loss"),
            " (the expected loss at this table).",
        );
        panel.append(expected);
        const spread = lengthSpread(odds);
        if (spread) {
            panel.append(spread);
        }
        if (endsAtOnce(live)) {
            panel.append(
                oddsElement("p", "odds-refused", sentence(atOnceText(odds)), "exact_at_once"),
            );
        }
    }
    panel.append(simulationComparison(odds));
    const balance = Number(odds.arguments[1]);
    const goal = Number(odds.arguments[2]);
    const words = oddsElement("p", "hint", undefined, "odds_words");
    words.textContent =
        "The goal is a gain over the balance, not a balance: starting with " +
        money(balance, currency) +
        " and a goal of " +
        money(goal, currency) +
        ", the session stops as won once the balance reaches " +
        money(balance + goal, currency) +
        ". The game loses on average: the house keeps 1/37 of every stake, so the expected " +
        "loss is what a session costs on average, whatever its chance to reach the goal.";
    panel.append(words);
    panel.classList.remove("hidden");
}

// How the session's length spreads beside its mean, exact: the rounds within
// which half the sessions end, 9 in 10, and the longest possible, each with
// its time at this table; or that it is too long a session to work out.
const LENGTH_WORDS = [
    "half the sessions end within ",
    "9 in 10 within ",
    "the longest possible within ",
];
const LENGTH_IDS = ["exact_length_half", "exact_length_nine", "exact_length_longest"];

function lengthSpread(odds) {
    const length = odds.live_length;
    if (!length || odds.live.rounds === 0) {
        return null;
    }
    const line = oddsElement("p", null, undefined, "exact_length");
    if (!length.rounds) {
        line.textContent = "How long beyond the mean: " + UNSOLVED + ".";
        return line;
    }
    line.append("Beside the mean: ");
    length.rounds.forEach(function (rounds, index) {
        line.append(
            index === 0 ? "" : index === length.rounds.length - 1 ? " and " : ", ",
            LENGTH_WORDS[index],
            oddsElement(
                "span",
                null,
                plural(rounds, "round", countText(rounds)),
                LENGTH_IDS[index],
            ),
            " (" +
                durationText(length.seconds[index]) +
                wallText(length.wall_seconds[index], odds.pace) +
                ")",
        );
    });
    line.append(".");
    return line;
}

// The strategy's simulation (what "Goal probability" runs): its simpler
// rules exactly, its estimate, and how far both are from this table.
function simulationComparison(odds) {
    const line = oddsElement("p", "odds-compare", undefined, "simulator_odds");
    const simulator = odds.simulator;
    line.append(
        "Goal probability runs the strategy's simulation, which plays simpler rules " +
            "than this table (" +
            SIMPLER_RULES +
            "): under them ",
    );
    line.append(
        oddsElement(
            "span",
            null,
            solved(simulator)
                ? "exactly " +
                      percentText(simulator.goal) +
                      ", expected loss " +
                      money(simulator.expected_loss, odds.currency)
                : "the session is too long to work out exactly",
            "simulator_exact",
        ),
    );
    const job = oddsEstimates.probability;
    const part = oddsElement("span", "estimate-part", " · ");
    if (sameArguments(job, odds)) {
        part.append(
            oddsElement(
                "span",
                "odds-estimate",
                simulationText(job.result.percentage, odds.sessions_per_estimate),
                "simulator_estimate",
            ),
        );
    } else {
        part.append(
            oddsElement(
                "span",
                "hint",
                "press Goal probability for its simulation",
                "simulator_estimate",
            ),
        );
    }
    line.append(part, ".");
    return line;
}

// --- Optimal base unit: the chart of the table's chips -----------------------------

// Why the search tries no estimate of a chip: the amounts it is above.
function skippedText(entry, odds) {
    const unit = Number(entry.base_unit);
    const [, balance, goal, maxLoss] = odds.arguments.map(Number);
    const above = [
        ["the goal", goal],
        ["the balance", balance],
        ["the loss limit", maxLoss],
    ]
        .filter(function (pair) {
            return unit > pair[1];
        })
        .map(function (pair) {
            return pair[0] + " of " + money(pair[1], odds.currency);
        });
    return (
        "not tried by the search: above " +
        (above.length ? above.join(" and ") : "the goal, the balance or the loss limit")
    );
}

// The best chip at this table, where it has a real chance to reach the goal.
function realBest(odds) {
    const best = odds.base_units.find(function (entry) {
        return entry.base_unit === odds.best_base_unit;
    });
    return best && solved(best.live) && best.live.goal >= REAL_CHANCE ? best : null;
}

// Where no chip that could be worked out has a real chance to reach the
// goal, that said plainly; otherwise null.
function noRealChanceText(odds) {
    if (realBest(odds)) {
        return null;
    }
    const worked = odds.base_units.filter(function (entry) {
        return solved(entry.live) && !entry.start_refused;
    });
    if (!worked.length) {
        return null;
    }
    const unsolved = unsolvedList(odds);
    const chips = unsolved.length ? "No chip that could be worked out" : "No chip of this table";
    const best = odds.base_units.find(function (entry) {
        return entry.base_unit === odds.likeliest_base_unit;
    });
    return (
        chips +
        (best
            ? " gives a real chance to reach the goal: the best, " +
              money(best.base_unit, odds.currency) +
              ", reaches it with " +
              percentText(best.live.goal)
            : " has any chance to reach the goal") +
        (unsolved.length ? " (not worked out: " + unsolved.join(", ") + ")" : "") +
        "."
    );
}

function chartRow(entry, odds, pick, best) {
    const currency = odds.currency;
    const row = oddsElement("div", "bu-row");
    row.dataset.baseUnit = entry.base_unit;
    row.append(oddsElement("span", "bu-label", money(entry.base_unit, currency)));
    const track = oddsElement("span", "bu-track");
    row.append(track);
    const found = entry.live;
    const tags = oddsElement("span", "bu-tags");
    if (entry.left_out) {
        row.classList.add("bu-none");
        track.append(oddsElement("span", "bu-note", "left out of the search: " + entry.left_out));
    } else if (entry.start_refused) {
        row.classList.add("bu-none");
        track.append(oddsElement("span", "bu-note", "a start refuses it: " + entry.start_refused));
    } else if (!solved(found)) {
        row.classList.add("bu-none");
        track.append(oddsElement("span", "bu-note", UNSOLVED));
    } else {
        const bar = oddsElement("span", "bu-bar");
        bar.style.width = 100 * found.goal + "%";
        track.append(bar);
        row.append(
            oddsElement("span", "bu-value", percentText(found.goal)),
            oddsElement("span", "bu-loss", "expected loss " + money(found.expected_loss, currency)),
        );
        if (endsAtOnce(found)) {
            tags.append(oddsElement("span", "bu-tag bu-tag-at-once", atOnceText(odds)));
        }
    }
    if (best && entry.base_unit === best.base_unit) {
        row.classList.add("bu-best");
        tags.append(oddsElement("span", "bu-tag", "best at this table"));
    }
    if (!entry.searched && !entry.left_out && !entry.start_refused) {
        tags.append(oddsElement("span", "bu-tag bu-tag-skipped", skippedText(entry, odds)));
    }
    if (pick && pick.base_unit === entry.base_unit) {
        row.classList.add("bu-pick");
        const half = estimateInterval(pick.percentage, odds.sessions_per_estimate);
        const band = oddsElement("span", "bu-interval");
        band.style.left = Math.max(0, pick.percentage - half) + "%";
        band.style.width =
            Math.min(100, pick.percentage + half) - Math.max(0, pick.percentage - half) + "%";
        band.title = "the simulation's 95 % interval, under its simpler rules";
        track.append(band);
        const simulator = entry.simulator;
        tags.append(
            oddsElement(
                "span",
                "bu-tag bu-tag-pick",
                "the strategy's pick: " +
                    simulationText(pick.percentage, odds.sessions_per_estimate) +
                    (solved(simulator)
                        ? ", exactly " + percentText(simulator.goal)
                        : ", not worked out exactly") +
                    " under its simpler rules",
            ),
        );
    }
    row.append(tags);
    return row;
}

// The chips a start plays that could not be worked out, as a list for a sentence.
function unsolvedList(odds) {
    return odds.base_units
        .filter(function (entry) {
            return !solved(entry.live) && !entry.start_refused;
        })
        .map(function (entry) {
            return money(entry.base_unit, odds.currency);
        });
}

function pickVerdict(odds, pick) {
    const entries = odds.base_units;
    const chosen = entries.find(function (entry) {
        return entry.base_unit === pick.base_unit;
    });
    const best = realBest(odds);
    const currency = odds.currency;
    const picked = money(pick.base_unit, currency);
    const unsolved = unsolvedList(odds);
    const among = unsolved.length
        ? " among the chips that could be worked out (not " + unsolved.join(", ") + ")"
        : "";
    let text =
        "The strategy's search picked " +
        picked +
        " (" +
        simulationText(pick.percentage, odds.sessions_per_estimate) +
        ", under its simpler rules).";
    if (!best) {
        return (
            text +
            " " +
            (noRealChanceText(odds) || "No chip of this table could be worked out exactly.")
        );
    }
    const bestText = money(best.base_unit, currency) + " (" + percentText(best.live.goal) + ")";
    if (!chosen || !solved(chosen.live)) {
        return (
            text +
            " Its chance at this table could not be worked out exactly (too long a " +
            "session); the best at this table" +
            among +
            " is " +
            bestText +
            "."
        );
    }
    if (chosen === best) {
        return (
            text +
            " At this table it is also the best chip" +
            among +
            ": " +
            percentText(best.live.goal) +
            "."
        );
    }
    return (
        text +
        " At this table it is not the best: " +
        bestText +
        " against " +
        percentText(chosen.live.goal) +
        " with " +
        picked +
        among +
        "."
    );
}

function showBaseUnitChart(odds) {
    const panel = document.getElementById("base_unit_chart");
    const job = oddsEstimates.optimal_base_unit;
    const pick = sameArguments(job, odds) ? job.result : null;
    panel.replaceChildren();
    panel.append(
        oddsElement(
            "p",
            null,
            "Each chip of this table as the base unit: its chance " +
                "to reach the goal at this table (bars from 0 to 100 %) and its " +
                "expected loss at this table.",
        ),
    );
    const chart = oddsElement("div", "bu-chart", undefined, "base_unit_bars");
    const best = realBest(odds);
    odds.base_units.forEach(function (entry) {
        chart.append(chartRow(entry, odds, pick, best));
    });
    panel.append(chart);
    const unsolved = unsolvedList(odds);
    const noChance = noRealChanceText(odds);
    if (noChance) {
        panel.append(oddsElement("p", "odds-refused", noChance, "base_unit_no_chance"));
    } else if (unsolved.length && best) {
        panel.append(
            oddsElement(
                "p",
                "hint",
                "Best among the chips that could be worked out; " +
                    "not worked out: " +
                    unsolved.join(", ") +
                    ".",
                "base_unit_unsolved",
            ),
        );
    }
    if (pick) {
        panel.append(oddsElement("p", "bu-verdict", pickVerdict(odds, pick), "base_unit_verdict"));
    }
    panel.classList.remove("hidden");
}

// --- asking the host -----------------------------------------------------------------

function hideOdds() {
    oddsAsked += 1; // an answer on its way is for amounts no longer asked about
    oddsAgain = false;
    oddsShown = null;
    ["exact_odds", "base_unit_chart"].forEach(function (id) {
        document.getElementById(id).classList.add("hidden");
    });
}

// Odds shown for amounts the form no longer holds, until the new ones come.
function markOddsStale(stale) {
    ["exact_odds", "base_unit_chart"].forEach(function (id) {
        document.getElementById(id).classList.toggle("stale", stale);
    });
}

function showOdds() {
    if (oddsShown) {
        showSessionOdds(oddsShown);
        showBaseUnitChart(oddsShown);
    }
}

function askOdds() {
    if (document.getElementById("option_menu_strategy").value !== ODDS_STRATEGY) {
        return;
    }
    if (oddsInFlight) {
        oddsAgain = true;
        return;
    }
    oddsInFlight = true;
    const asked = ++oddsAsked;
    const fields = formFields(document.getElementById("session_form"));
    const answered = function () {
        oddsInFlight = false;
        if (oddsAgain) {
            oddsAgain = false;
            askOdds();
        }
    };
    postJson("/api/odds", fields)
        .then(function (answer) {
            answered();
            if (asked !== oddsAsked) {
                return;
            }
            markOddsStale(false);
            if (!answer.ok) {
                oddsShown = null;
                const panel = document.getElementById("exact_odds");
                panel.replaceChildren(
                    oddsElement(
                        "p",
                        "odds-refused",
                        "No odds: " + (answer.body.error || "the host refused."),
                    ),
                );
                panel.classList.remove("hidden");
                document.getElementById("base_unit_chart").classList.add("hidden");
                return;
            }
            oddsShown = answer.body;
            showOdds();
        })
        .catch(function () {
            // a host without exact odds: the panels stay as they are
            answered();
        });
}

function oddsInputChanged(event) {
    if (!event.target || !event.target.name) {
        return;
    }
    clearTimeout(oddsTimer);
    // An answer still on its way is for amounts the form no longer holds.
    oddsAsked++;
    // An estimate holds for the amounts it was made for; the odds are asked
    // again for any field, since the host refuses them whenever it would
    // refuse a start (a split not chosen, a name it does not take).
    if (ODDS_INPUTS.indexOf(event.target.name) >= 0) {
        oddsEstimates.probability = oddsEstimates.optimal_base_unit = null;
    }
    if (document.getElementById("option_menu_strategy").value !== ODDS_STRATEGY) {
        hideOdds();
        return;
    }
    markOddsStale(true);
    oddsTimer = setTimeout(askOdds, ODDS_DEBOUNCE_MS);
}

document.addEventListener("DOMContentLoaded", function () {
    const form = document.getElementById("session_form");
    form.addEventListener("input", oddsInputChanged);
    form.addEventListener("change", oddsInputChanged);
    [
        ["goal_probability", "probability"],
        ["optimal_base_unit", "optimal_base_unit"],
    ].forEach(function (pair) {
        document.getElementById(pair[0]).addEventListener("estimate-finished", function (event) {
            oddsEstimates[pair[1]] = event.detail.job;
            showOdds();
        });
    });
});
