// The host page's session panel and the controls of long jobs: following the
// running session (its own amounts and split, the table's phase and
// countdown, the spins settled), Stop, the outcome and why it came; the
// estimates' progress, Cancel, and the offer to cancel one that runs
// elsewhere; and, after a reload, the running session and the form as last
// saved.

const SESSION_POLL_MS = 250;
let sessionTimer = null;
let runningEstimate = null;
let stoppingSession = null;

function setText(id, text) {
    document.getElementById(id).textContent = text === null || text === undefined ? "" : String(text);
}

// An amount as the page shows it: two decimals and the currency.
function money(value, currency) {
    if (value === null || value === undefined || value === "") {
        return "-";
    }
    const number = Number(value);
    const text = Number.isFinite(number) ? number.toFixed(2) : String(value);
    return currency ? text + " " + currency : text;
}

function splitText(session) {
    const splits = (session.splits || []).map(function (split) { return split.join(" and "); });
    if (session.split_mode === "random") {
        if (!splits.length) {
            return "Random Split: not drawn yet";
        }
        const drawn = session.splits_drawn || splits.length;
        return "Random Split: " + splits[splits.length - 1] +
            (drawn > 1 ? " (drawn " + drawn + " times)" : "");
    }
    return Array.isArray(session.split) ? session.split.join(" and ") : "-";
}

function speedText(speed) {
    if (speed === null || speed === undefined) {
        return "as fast as possible";
    }
    return speed === 1 ? "real time" : speed + "× real time";
}

function showSession(session) {
    const panel = document.getElementById("session_panel");
    if (session.state === "idle") {
        return;
    }
    const running = session.state === "running";
    panel.classList.remove("hidden");
    panel.classList.remove("older");
    panel.dataset.state = session.state;
    const currency = session.currency || "";
    const states = {
        running: "The session is running (" + speedText(session.speed) + ") ...",
        finished: "The session has ended.",
        failed: "The session failed: " + session.error,
    };
    showStatus(document.getElementById("session_status"), states[session.state],
               session.state === "failed");
    setText("session_age", running ? "" : "(the last one)");
    setText("session_table", (session.casino || "-") + ", " + (session.table || "-"));
    setText("session_split", splitText(session));
    setText("session_amounts", "base unit " + money(session.base_unit, currency) +
        ", balance " + money(session.initial_balance, currency) +
        ", goal " + money(session.goal, currency) +
        ", loss limit " + money(session.max_loss, currency));
    setText("session_spins", session.spins);
    setText("session_last_number", session.last_number === null || session.last_number === undefined
        ? "-" : session.last_number);
    setText("session_balance", money(session.balance, currency));
    setText("session_stake", money(session.stake, currency));
    const phase = document.getElementById("table_phase");
    if (running && session.phase && session.speed) {
        const phases = { light: "opening (start-up light)" };
        phase.textContent = "Table: " + (phases[session.phase] || session.phase) + ", " +
            Math.ceil(session.phase_seconds_left) + " s left";
        phase.dataset.phase = session.phase;
        phase.classList.remove("hidden");
    } else {
        phase.classList.add("hidden");
    }
    const stop = document.getElementById("stop_session");
    stop.classList.toggle("hidden", !running);
    stop.disabled = !running || stoppingSession === session.id;
    panel.dataset.sessionId = session.id;
    document.getElementById("start_session").disabled = running;
    const plot = document.getElementById("trend_plot");
    if (session.live_stats && session.plot_updates > 0) {
        plot.src = "/session/trend_plot.png?v=" + session.id + "-" + session.plot_updates +
            "-" + session.state;
        plot.classList.remove("hidden");
    } else {
        plot.classList.add("hidden");
    }
    const outcome = document.getElementById("session_outcome");
    if (session.state !== "finished") {
        outcome.classList.add("hidden");
        return;
    }
    setText("outcome", session.outcome);
    setText("outcome_reason", session.reason ? "Why it ended: " + session.reason + "." : "");
    setText("final_balance", money(session.balance, currency));
    setText("ledger_balance", money(session.ledger_balance, currency));
    setText("rounds", session.placements + " staked, " + session.results + " settled");
    setText("duration", session.duration);
    const record = document.getElementById("record_link");
    record.href = session.record_id ? "/history/" + session.record_id : "/session/record";
    document.getElementById("report_link").classList.toggle("hidden", !session.report_file);
    setText("report_note", session.report_file ? "" :
        session.report_wanted ? "no report file (sent by SMTP or not sent)"
                              : "no e-mail report: no address was given");
    outcome.classList.remove("hidden");
}

// The panel shows a session that is not the one just asked for.
function markSessionOlder() {
    const panel = document.getElementById("session_panel");
    if (!panel.classList.contains("hidden")) {
        panel.classList.add("older");
        setText("session_age", "(an earlier session: the new one did not start)");
    }
}

function followSession() {
    if (sessionTimer !== null) {
        return;
    }
    const poll = function () {
        fetch("/api/session").then(hostAnswer).then(function (answer) {
            showSession(answer.body);
            if (answer.body.state === "running") {
                sessionTimer = setTimeout(poll, SESSION_POLL_MS);
            } else {
                sessionTimer = null;
                loadHistory();
            }
        }).catch(function () {
            sessionTimer = null;
        });
    };
    sessionTimer = setTimeout(poll, SESSION_POLL_MS);
}

function stopSession() {
    const panel = document.getElementById("session_panel");
    const button = document.getElementById("stop_session");
    button.disabled = true;
    stoppingSession = Number(panel.dataset.sessionId);
    postJson("/api/session/stop", {}).then(function (answer) {
        if (!answer.ok) {
            showStatus(document.getElementById("session_status"), answer.body.error, true);
            return;
        }
        showStatus(document.getElementById("session_status"), "Stopping at the table's next call ...", false);
        followSession();
    });
}

// --- estimates: progress, Cancel ------------------------------------------------

function estimateButtons(disabled) {
    ["goal_probability_button", "optimal_base_unit_button"].forEach(function (id) {
        document.getElementById(id).disabled = disabled;
    });
}

function estimateStarted(job, output) {
    runningEstimate = { id: job.id, output: output };
    estimateButtons(true);
    document.getElementById("estimate_busy").classList.add("hidden");
    showEstimateProgress(job);
    document.getElementById("estimate_progress_row").classList.remove("hidden");
}

function estimateEnded(output) {
    if (runningEstimate && runningEstimate.output === output) {
        runningEstimate = null;
    }
    estimateButtons(false);
    document.getElementById("estimate_progress_row").classList.add("hidden");
    document.getElementById("cancel_estimate").disabled = false;
}

function secondsText(seconds) {
    if (seconds === null || seconds === undefined) {
        return "estimating the time left ...";
    }
    const whole = Math.ceil(seconds);
    return whole >= 60 ? Math.floor(whole / 60) + " min " + (whole % 60) + " s left"
                       : whole + " s left";
}

function showEstimateProgress(job) {
    const bar = document.getElementById("estimate_progress");
    bar.value = job.progress || 0;
    bar.dataset.jobId = job.id;
    // One figure: the share of the work done, from the expected rounds of
    // each base unit (the host's reckoning), and the time left that follows.
    setText("estimate_remaining", Math.floor(100 * (job.progress || 0)) + " %, " +
        secondsText(job.remaining_seconds));
}

function cancelEstimate(jobId) {
    return postJson("/api/jobs/" + jobId + "/cancel", {});
}

// Another page (or tab) runs an estimate: the user may cancel it.
function offerCancel(running) {
    if (!running) {
        return;
    }
    const busy = document.getElementById("estimate_busy");
    setText("estimate_busy_text", "An estimate (" + running.kind.replace(/_/g, " ") +
        ") is running elsewhere. ");
    busy.dataset.jobId = running.id;
    busy.classList.remove("hidden");
}

// --- after a reload ---------------------------------------------------------------

// Sets the form's named fields to `fields`, in the order a user would, so
// that each control's own script (the strategy's split controls) follows.
function fillForm(fields) {
    const form = document.getElementById("session_form");
    const order = ["option_menu_strategy", "option_menu_tandem_chip",
                   "option_menu_tandem_chip_first_number", "option_menu_tandem_chip_second_number"];
    const names = order.concat(Object.keys(fields).filter(function (name) {
        return order.indexOf(name) < 0;
    }));
    names.forEach(function (name) {
        const element = form.elements.namedItem(name);
        if (!element || !element.tagName || !(name in fields) || element.type === "submit") {
            return;
        }
        if (element.type === "checkbox") {
            element.checked = fields[name] === true;
        } else if (element.tagName === "SELECT" && !Array.from(element.options).some(
            function (option) { return option.value === String(fields[name]); })) {
            return;  // a setting this page cannot show: the control keeps its own
        } else {
            element.value = fields[name];
        }
        element.dispatchEvent(new Event("change", { bubbles: true }));
    });
}

// The labels of the strategy's split controls, which come without any.
function labelSplitControls() {
    [["option_menu_tandem_chip", "Split"], ["option_menu_tandem_chip_first_number", "First number"],
     ["option_menu_tandem_chip_second_number", "Second number"]].forEach(function (pair) {
        const select = document.getElementById(pair[0]);
        if (select && !document.querySelector('label[for="' + pair[0] + '"]')) {
            const label = document.createElement("label");
            label.htmlFor = pair[0];
            label.textContent = pair[1];
            label.className = "split-label";
            select.parentNode.insertBefore(label, select);
        }
    });
}

function restorePage() {
    labelSplitControls();
    document.getElementById("stop_session").addEventListener("click", stopSession);
    document.getElementById("cancel_estimate").addEventListener("click", function () {
        if (runningEstimate) {
            document.getElementById("cancel_estimate").disabled = true;
            cancelEstimate(runningEstimate.id);
        }
    });
    document.getElementById("cancel_other_estimate").addEventListener("click", function () {
        const busy = document.getElementById("estimate_busy");
        cancelEstimate(busy.dataset.jobId).then(function () {
            busy.classList.add("hidden");
        });
    });
    fetch("/api/form").then(hostAnswer).then(function (answer) {
        if (answer.ok && answer.body.form) {
            fillForm(answer.body.form);
        }
    }).catch(function () {
        // a host that keeps no settings
    }).then(function () {
        return fetch("/api/session").then(hostAnswer);
    }).then(function (answer) {
        if (!answer) {
            return;
        }
        showSession(answer.body);
        if (answer.body.state === "running") {
            followSession();
        }
    }).catch(function () {
        // a host that plays no sessions itself
    });
    loadHistory();
}
