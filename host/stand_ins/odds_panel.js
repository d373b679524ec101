// The exact odds of the session the form describes, from the host's
// /api/odds (the module Tandem_Chip_Odds): under "Goal probability" the
// chances under the live rules, the expected rounds, time and loss, and the
// exact value of the simulator's rules beside the module's estimate with its
// 95 % interval; under "Optimal base unit" a chart of every base unit of the
// table, with the module's pick once the search has run. The odds follow the
// amounts as they are typed (debounced), for "Rudovo Zeri" only.

const ODDS_DEBOUNCE_MS = 250;
const ODDS_STRATEGY = "Rudovo Zeri";
const ODDS_INPUTS = ["base_unit", "initial_balance", "goal", "max_loss", "casino", "table",
                     "currency", "option_menu_strategy"];
let oddsTimer = null;
let oddsAsked = 0;
let oddsShown = null;
// One request at a time: amounts typed while one is answered are asked
// about when it has been (a large session takes the host seconds to refuse).
let oddsInFlight = false;
let oddsAgain = false;
// The module's last estimates, for the amounts the odds were asked for.
const oddsEstimates = { probability: null, optimal_base_unit: null };

// A percentage as the page shows it, and a share (0 to 1) as one.
function percentageText(percentage) {
    return Number(percentage).toFixed(2) + " %";
}

function percentText(share) {
    return percentageText(100 * share);
}

// Half the 95 % interval of an estimate in percent, in percentage points.
function estimateInterval(percentage, sessions) {
    const share = percentage / 100;
    return 196 * Math.sqrt(share * (1 - share) / sessions);
}

function countText(count) {
    return String(count).replace(/\B(?=(\d{3})+(?!\d))/g, " ");
}

function durationText(seconds) {
    const whole = Math.round(seconds);
    const hours = Math.floor(whole / 3600);
    const minutes = Math.floor((whole % 3600) / 60);
    if (hours) {
        return hours + " h " + minutes + " min";
    }
    return minutes ? minutes + " min " + (whole % 60) + " s" : whole + " s";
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

function estimateText(percentage, sessions) {
    return "estimate " + percentageText(percentage) + " ± " +
        estimateInterval(percentage, sessions).toFixed(2) + ", " + countText(sessions) +
        " simulated sessions";
}

function sameArguments(job, odds) {
    return Boolean(job && odds) && JSON.stringify(job.arguments) === JSON.stringify(odds.arguments);
}

// --- Goal probability: the session's exact odds ------------------------------------

function showSessionOdds(odds) {
    const panel = document.getElementById("exact_odds");
    const currency = odds.currency;
    const live = odds.live;
    panel.replaceChildren();
    if (live.refused) {
        panel.append(oddsElement("p", "odds-refused", "No exact odds: " + live.refused + "."));
    } else {
        const chances = oddsElement("p", "odds-headline");
        chances.append("Exact odds of this session (at the table's split limit of " +
                       money(odds.split_limit, currency) + "): ",
                       oddsElement("strong", null, "goal " + percentText(live.goal), "exact_goal"),
                       " · ", oddsElement("span", null, "loss floor " + percentText(live.floor),
                                          "exact_floor"),
                       " · ", oddsElement("span", null, "table limit " +
                                          percentText(live.table_limit), "exact_table_limit"));
        panel.append(chances);
        const expected = oddsElement("p", null, undefined, "exact_expected");
        expected.append("On average a session lasts ",
                        oddsElement("span", null, live.rounds.toFixed(1) + " rounds", "exact_rounds"),
                        ", about " + durationText(live.seconds) + " at the table (rounds of " +
                        odds.round_seconds + " s), and loses ",
                        oddsElement("strong", null, money(live.expected_loss, currency), "exact_loss"),
                        " of the " + money(live.staked, currency) + " it stakes.");
        panel.append(expected);
    }
    panel.append(simulatorComparison(odds));
    const balance = Number(odds.arguments[1]);
    const goal = Number(odds.arguments[2]);
    const words = oddsElement("p", "hint", undefined, "odds_words");
    words.textContent = "The goal is a gain over the balance, not a balance: starting with " +
        money(balance, currency) + " and a goal of " + money(goal, currency) +
        ", the session stops as won once the balance reaches " + money(balance + goal, currency) +
        ". The game loses on average: the house keeps 1/37 of every stake, so the expected " +
        "loss shown is what a session costs on average, whatever its chance to reach the goal.";
    panel.append(words);
    panel.classList.remove("hidden");
}

// The simulator's rules (what the estimate plays) exactly, and the estimate.
function simulatorComparison(odds) {
    const line = oddsElement("p", "odds-compare", undefined, "simulator_odds");
    const simulator = odds.simulator;
    line.append("Simulator rules, which the estimate plays (its loss count runs on after a " +
                "win, and it knows no table limit): ");
    line.append(oddsElement("span", null, simulator.refused ? "no exact value (" +
                            simulator.refused + ")" : "exact " + percentText(simulator.goal),
                            "simulator_exact"));
    const job = oddsEstimates.probability;
    line.append(" · ");
    if (sameArguments(job, odds)) {
        line.append(oddsElement("span", "odds-estimate",
                                estimateText(job.result.percentage, odds.sessions_per_estimate),
                                "simulator_estimate"));
    } else {
        line.append(oddsElement("span", "hint", "press Goal probability for the module's estimate",
                                "simulator_estimate"));
    }
    return line;
}

// --- Optimal base unit: the chart of the table's base units ------------------------

function chartRow(entry, odds, pick) {
    const currency = odds.currency;
    const row = oddsElement("div", "bu-row");
    row.dataset.baseUnit = entry.base_unit;
    row.append(oddsElement("span", "bu-label", money(entry.base_unit, currency)));
    const track = oddsElement("span", "bu-track");
    row.append(track);
    const found = entry.odds;
    if (!found || found.refused) {
        row.classList.add("bu-none");
        track.append(oddsElement("span", "bu-note", found ? "too many states to solve exactly"
            : entry.left_out ? "left out of the search: " + entry.left_out
            : "not estimated: above the goal, the balance or the loss limit"));
        return row;
    }
    const bar = oddsElement("span", "bu-bar");
    bar.style.width = (100 * found.goal) + "%";
    track.append(bar);
    row.append(oddsElement("span", "bu-value", percentText(found.goal)),
               oddsElement("span", "bu-loss", "expected loss " + money(found.expected_loss, currency)));
    const tags = oddsElement("span", "bu-tags");
    if (entry.base_unit === odds.best_base_unit) {
        row.classList.add("bu-best");
        tags.append(oddsElement("span", "bu-tag", "exact best"));
    }
    if (pick && pick.base_unit === entry.base_unit) {
        const half = estimateInterval(pick.percentage, odds.sessions_per_estimate);
        const band = oddsElement("span", "bu-interval");
        band.style.left = Math.max(0, pick.percentage - half) + "%";
        band.style.width = (Math.min(100, pick.percentage + half) -
                            Math.max(0, pick.percentage - half)) + "%";
        band.title = "the estimate's 95 % interval";
        track.append(band);
        row.classList.add("bu-pick");
        tags.append(oddsElement("span", "bu-tag bu-tag-pick", "module's pick: " +
                                estimateText(pick.percentage, odds.sessions_per_estimate)));
    }
    row.append(tags);
    return row;
}

function pickVerdict(odds, pick) {
    const entries = odds.base_units;
    const chosen = entries.find(function (entry) { return entry.base_unit === pick.base_unit; });
    const best = entries.find(function (entry) { return entry.base_unit === odds.best_base_unit; });
    const unit = " " + odds.currency;
    const text = "The module picked " + pick.base_unit + unit + " (" +
        percentageText(pick.percentage) + " estimated)";
    if (!best) {
        return text + "; no base unit could be solved exactly.";
    }
    if (pick.base_unit === odds.best_base_unit) {
        return text + ", which is also the exact best (" + percentText(best.odds.goal) + ").";
    }
    const exact = chosen && chosen.odds && !chosen.odds.refused ? chosen.odds.goal : 0;
    const gap = 100 * (best.odds.goal - exact);
    const noise = 2 * estimateInterval(pick.percentage, odds.sessions_per_estimate);
    return text + (gap <= noise ? ", within the estimate's noise: the exact best is "
                                : ", but the exact best is ") + odds.best_base_unit + unit +
        " (exactly " + percentText(best.odds.goal) + " against " + percentText(exact) + ").";
}

function showBaseUnitChart(odds) {
    const panel = document.getElementById("base_unit_chart");
    const job = oddsEstimates.optimal_base_unit;
    const pick = sameArguments(job, odds) ? job.result : null;
    panel.replaceChildren();
    panel.append(oddsElement("p", null, "Exact chance to reach the goal with each of the " +
                             "table's base units, under the simulator's rules that the search " +
                             "compares (bars from 0 to 100 %):"));
    const chart = oddsElement("div", "bu-chart", undefined, "base_unit_bars");
    odds.base_units.forEach(function (entry) {
        chart.append(chartRow(entry, odds, pick));
    });
    panel.append(chart);
    if (pick) {
        panel.append(oddsElement("p", "bu-verdict", pickVerdict(odds, pick), "base_unit_verdict"));
    }
    panel.classList.remove("hidden");
}

// --- asking the host -----------------------------------------------------------------

function hideOdds() {
    oddsAsked += 1;  // an answer on its way is for amounts no longer asked about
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
    postJson("/api/odds", fields).then(function (answer) {
        answered();
        if (asked !== oddsAsked) {
            return;
        }
        markOddsStale(false);
        if (!answer.ok) {
            oddsShown = null;
            const panel = document.getElementById("exact_odds");
            panel.replaceChildren(oddsElement("p", "odds-refused", "No exact odds: " +
                                              (answer.body.error || "the host refused.")));
            panel.classList.remove("hidden");
            document.getElementById("base_unit_chart").classList.add("hidden");
            return;
        }
        oddsShown = answer.body;
        showOdds();
    }).catch(function () {
        // a host without exact odds: the panels stay as they are
        answered();
    });
}

function oddsInputChanged(event) {
    if (!event.target || !event.target.name) {
        return;
    }
    clearTimeout(oddsTimer);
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
    [["goal_probability", "probability"], ["optimal_base_unit", "optimal_base_unit"]].forEach(
        function (pair) {
            document.getElementById(pair[0]).addEventListener("estimate-finished", function (event) {
                oddsEstimates[pair[1]] = event.detail.job;
                showOdds();
            });
        });
});
