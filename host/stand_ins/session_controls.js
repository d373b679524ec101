// The host page's session panel and the controls of long jobs: following the
// running session (its own amounts and split, the table's phase and
// countdown, the rounds settled), Stop, the outcome and why it came; the
// estimates' progress and Cancel; and, after a reload, the running session
// and the form as last saved. Every tab shows what the host runs, whichever
// tab started it: each asks the host what runs (/api/activity) every second.

const SESSION_POLL_MS = 250;
const ACTIVITY_POLL_MS = 1000;
const ESTIMATE_POLL_MS = 200;
const SESSIONS_PER_ESTIMATE = 10000;
// A report the host kept as a file: no mail server was set up, or it did
// not take the e-mail.
const KEPT_REPORT = "not sent: it was kept on this computer";
let sessionTimer = null;
let followedEstimate = null;
let stoppingSession = null;
// The session last seen (its id and state), to know when the list of past
// sessions has changed.
let seenSession;

// One duration format for the whole page: "42 s", "7 min 54 s", "1 h 51 min".
function durationText(seconds) {
    const whole = Math.max(0, Math.round(seconds));
    const hours = Math.floor(whole / 3600);
    const minutes = Math.floor((whole % 3600) / 60);
    if (hours) {
        return hours + " h " + minutes + " min";
    }
    return minutes ? minutes + " min " + (whole % 60) + " s" : whole + " s";
}

function setText(id, text) {
    document.getElementById(id).textContent =
        text === null || text === undefined ? "" : String(text);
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

// A line that stands on its own: a capital first, a full stop last.
function sentence(text) {
    return text.charAt(0).toUpperCase() + text.slice(1) + (/[.!?]$/.test(text) ? "" : ".");
}

// The four amounts of a session, in one line.
function amountsText(amounts, currency) {
    return (
        "base unit " +
        money(amounts.base_unit, currency) +
        ", balance " +
        money(amounts.initial_balance, currency) +
        ", goal " +
        money(amounts.goal, currency) +
        ", loss limit " +
        money(amounts.max_loss, currency)
    );
}

function splitText(session) {
    const splits = (session.splits || []).map(function (split) {
        return split.join(" and ");
    });
    if (session.split_mode === "random") {
        if (!splits.length) {
            return "Random Split: not drawn yet";
        }
        const drawn = session.splits_drawn || splits.length;
        return (
            "Random Split: " +
            splits[splits.length - 1] +
            (drawn > 1 ? " (drawn " + drawn + " times)" : "")
        );
    }
    return "Custom Split: " + (Array.isArray(session.split) ? session.split.join(" and ") : "-");
}

function speedText(speed) {
    if (speed === null || speed === undefined) {
        return "as fast as possible";
    }
    return speed === 1 ? "real time" : speed + "× real time";
}

// Why the report was not sent, as one line: an error that says so already
// ("report not sent: the host was stopped") is not said twice.
function reportErrorLine(error) {
    return error.startsWith("report not sent") ? error : "no e-mail report: " + error;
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
    showStatus(
        document.getElementById("session_status"),
        states[session.state],
        session.state === "failed",
    );
    setText("session_age", running ? "" : "(the last one)");
    setText("session_table", (session.casino || "-") + ", " + (session.table || "-"));
    setText("session_split", splitText(session));
    setText("session_amounts", amountsText(session, currency));
    setText("session_spins", session.spins);
    setText(
        "session_last_number",
        session.last_number === null || session.last_number === undefined
            ? "-"
            : session.last_number,
    );
    setText("session_balance", money(session.balance, currency));
    setText("session_stake", money(session.stake, currency));
    const phase = document.getElementById("table_phase");
    if (running && session.phase && session.speed) {
        const phases = { light: "opening (start-up light)" };
        // The host reads the clock to a tenth of a second: a phase that has
        // no whole second left (the wheel about to stop) shows no countdown.
        const left = Math.ceil(session.phase_seconds_left);
        phase.textContent =
            "Table: " +
            (phases[session.phase] || session.phase) +
            (left > 0 ? ", " + left + " s left" : "");
        phase.dataset.phase = session.phase;
        phase.classList.remove("hidden");
    } else {
        phase.classList.add("hidden");
    }
    const stop = document.getElementById("stop_session");
    stop.classList.toggle("hidden", !running);
    stop.disabled = !running || stoppingSession === session.id;
    panel.dataset.sessionId = session.id;
    document.getElementById("start_session").disabled = running || startPending;
    if (running && session.record_id) {
        followRunningRow(session);
    }
    const plot = document.getElementById("trend_plot");
    if (session.live_stats && session.plot_updates > 0) {
        plot.src =
            "/session/trend_plot.png?v=" +
            session.id +
            "-" +
            session.plot_updates +
            "-" +
            session.state;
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
    document.getElementById("report_link").href = session.record_id
        ? "/history/" + session.record_id + "/report"
        : "/session/report";
    document.getElementById("report_link").classList.toggle("hidden", !session.report_file);
    setText(
        "report_note",
        session.report_file
            ? " (" + KEPT_REPORT + ")"
            : session.report_mailed
              ? "the report was sent by e-mail"
              : session.report_error
                ? reportErrorLine(session.report_error)
                : session.report_wanted
                  ? "no e-mail report: a report is sent only for a session that plays to its end"
                  : "no e-mail report: no address was given",
    );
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

// The list of past sessions, asked again when the session seen has changed
// and while one runs (its rounds and balance move).
function sessionSeen(session) {
    const mark = session.state === "idle" ? null : session.id + " " + session.state;
    if (mark !== seenSession || session.state === "running") {
        seenSession = mark;
        loadHistory();
    }
}

function followSession() {
    if (sessionTimer !== null) {
        return;
    }
    const poll = function () {
        getJson("/api/session")
            .then(function (answer) {
                showSession(answer.body);
                if (answer.body.state === "running") {
                    sessionTimer = setTimeout(poll, SESSION_POLL_MS);
                } else {
                    sessionTimer = null;
                    sessionSeen(answer.body);
                    clearRefusal("session");
                }
            })
            .catch(function () {
                sessionTimer = null;
            });
    };
    sessionTimer = setTimeout(poll, SESSION_POLL_MS);
}

function stopSession() {
    const panel = document.getElementById("session_panel");
    const button = document.getElementById("stop_session");
    if (button.disabled) {
        return;
    }
    button.disabled = true;
    const sessionId = Number(panel.dataset.sessionId);
    stoppingSession = sessionId;
    postJson("/api/session/stop", {})
        .then(function (answer) {
            if (!answer.ok) {
                stoppingSession = null;
                showStatus(document.getElementById("session_status"), answer.body.error, true);
                followSession();
                return;
            }
            showStatus(
                document.getElementById("session_status"),
                "Stopping the session as soon as the table lets it ...",
                false,
            );
            followSession();
        })
        .catch(function () {
            stoppingSession = null;
            button.disabled = false;
        });
}

// --- a refusal holds while its reason does ----------------------------------------

// A refusal because a session (or an estimate) runs, shown in `element`,
// goes once nothing of that kind runs.
function showRefusal(element, message, kind) {
    showStatus(element, message, true);
    element.dataset.refusal = kind;
}

function clearRefusal(kind) {
    document.querySelectorAll('[data-refusal="' + kind + '"]').forEach(function (element) {
        delete element.dataset.refusal;
        showStatus(element, "", false);
        if (element.dataset.state === "refused") {
            delete element.dataset.state;
        }
    });
}

// --- estimates: progress, Cancel ------------------------------------------------

const ESTIMATE_OUTPUTS = {
    probability: "goal_probability",
    optimal_base_unit: "optimal_base_unit",
};

function estimateButtons(disabled) {
    ["goal_probability_button", "optimal_base_unit_button"].forEach(function (id) {
        document.getElementById(id).disabled = disabled;
    });
}

// The estimate's answer in a player's words: the strategy's simulation of
// its simpler rules, with its 95 % interval.
function estimateAnswer(job, currency) {
    const result = job.result;
    const simulated =
        percentageText(result.percentage) +
        " ± " +
        estimateInterval(result.percentage, SESSIONS_PER_ESTIMATE).toFixed(2) +
        ", simulated (" +
        countText(SESSIONS_PER_ESTIMATE) +
        " sessions of the strategy's simpler rules)";
    if (job.kind === "probability") {
        return simulated;
    }
    return money(result.base_unit, currency) + ": " + simulated;
}

// What the running estimate is for, since another tab may have asked for it.
function estimateSubject(job) {
    const [baseUnit, balance, goal, maxLoss] = job.arguments || [];
    const amounts =
        "balance " +
        money(balance, job.currency) +
        ", goal " +
        money(goal, job.currency) +
        ", loss limit " +
        money(maxLoss, job.currency);
    return job.kind === "probability"
        ? "Goal probability for base unit " + money(baseUnit, job.currency) + ", " + amounts + ":"
        : "Optimal base unit for " + amounts + ":";
}

// Follows the running estimate `job` (this tab's or another's) to its end:
// its announcement, its progress and Cancel; then its answer, when it was
// made for the amounts this form holds.
function followEstimate(job, startedHere) {
    if (followedEstimate && followedEstimate.id === job.id) {
        return;
    }
    const output = document.getElementById(ESTIMATE_OUTPUTS[job.kind]);
    followedEstimate = { id: job.id, kind: job.kind, output: output, here: Boolean(startedHere) };
    clearRefusal("estimate");
    showStatus(output, job.announcement || "", false);
    output.dataset.state = "running";
    delete output.dataset.stale;
    estimateButtons(true);
    showEstimateProgress(job);
    setText("estimate_subject", estimateSubject(job));
    document.getElementById("estimate_progress_row").classList.remove("hidden");
    const poll = function () {
        getJson("/api/jobs/" + job.id)
            .then(function (reply) {
                const now = reply.body;
                if (reply.ok && now.state === "running") {
                    // The module's own announcement, while it calculates.
                    showStatus(output, now.announcement || "", false);
                    showEstimateProgress(now);
                    setTimeout(poll, ESTIMATE_POLL_MS);
                } else {
                    estimateEnded(reply.ok ? now : { state: "failed", error: "it is gone" });
                }
            })
            .catch(function () {
                estimateEnded({ state: "failed", error: "the host did not answer" });
            });
    };
    setTimeout(poll, ESTIMATE_POLL_MS);
}

// Whether a finished estimate was made for the amounts the form holds now.
function madeForThisForm(job, followed) {
    if (followed.output.dataset.stale) {
        return false;
    }
    if (followed.here) {
        return true;
    }
    return (
        Boolean(oddsShown) &&
        !document.getElementById("exact_odds").classList.contains("stale") &&
        sameArguments(job, oddsShown)
    );
}

function estimateEnded(job) {
    const followed = followedEstimate;
    followedEstimate = null;
    estimateButtons(false);
    document.getElementById("estimate_progress_row").classList.add("hidden");
    document.getElementById("cancel_estimate").disabled = false;
    const output = followed.output;
    const finish = function (message, isError, state) {
        showStatus(output, message, isError);
        output.dataset.state = state;
    };
    if (job.state === "cancelled") {
        finish("Cancelled.", false, "cancelled");
    } else if (job.state === "finished" && !madeForThisForm(job, followed)) {
        // Another tab's estimate may have been for amounts this form never held.
        finish(
            followed.here || output.dataset.stale
                ? "The amounts changed while it ran: ask again."
                : "It was made for other amounts than this form holds: ask again.",
            false,
            "stale",
        );
    } else if (job.state === "finished") {
        finish(estimateAnswer(job, job.currency), false, "finished");
        output.dataset.announcement = job.announcement || "";
        output.dataset.percentage = job.result.percentage;
        if (job.result.base_unit !== undefined) {
            output.dataset.baseUnit = job.result.base_unit;
        }
        // For the odds beside it (odds_panel.js).
        output.dispatchEvent(
            new CustomEvent("estimate-finished", { detail: { kind: job.kind, job: job } }),
        );
    } else {
        finish("The calculation failed: " + job.error + ".", true, "failed");
    }
    clearRefusal("estimate");
}

function secondsText(seconds) {
    if (seconds === null || seconds === undefined) {
        return "estimating the time left ...";
    }
    return durationText(Math.ceil(seconds)) + " left";
}

function showEstimateProgress(job) {
    const bar = document.getElementById("estimate_progress");
    bar.value = job.progress || 0;
    bar.dataset.jobId = job.id;
    // One figure: the share of the work done, from the expected rounds of
    // each base unit (the host's reckoning), and the time left that follows.
    setText(
        "estimate_remaining",
        Math.floor(100 * (job.progress || 0)) + " %, " + secondsText(job.remaining_seconds),
    );
}

function cancelEstimate(jobId) {
    return postJson("/api/jobs/" + jobId + "/cancel", {});
}

// --- what the host runs, in every tab ------------------------------------------------

// A host that no longer takes this page (one restarted since the page was
// loaded): its line under Start, and the odds and the host's reading of the
// form asked again, so that no figure of the earlier run stays shown as if
// it were still true.
let pageRefusal = null;

function hostRefusesPage(line) {
    if (pageRefusal === line) {
        return;
    }
    pageRefusal = line;
    showStatus(document.getElementById("form_status"), line, true);
    sessionNotKnown("reload the page to see it");
    askOdds();
    checkForm();
}

// A running session shown while the host cannot be asked about it: what
// became of it is not known, so no countdown, no Stop and no "running".
function sessionNotKnown(why) {
    if (document.getElementById("session_panel").dataset.state !== "running") {
        return;
    }
    showStatus(
        document.getElementById("session_status"),
        "What became of this session is not known: " + why + ".",
        true,
    );
    document.getElementById("table_phase").classList.add("hidden");
    document.getElementById("stop_session").classList.add("hidden");
}

// Under Start while the host does not answer at all (stopped, say): the
// page's figures are then of a host that may not come back as it was.
const HOST_SILENT = "The host does not answer: nothing can start until it does.";

function watchHost() {
    getJson("/api/activity")
        .then(function (answer) {
            clearRefusal("host");
            if (!answer.ok) {
                if (answer.status === 403) {
                    hostRefusesPage(answer.body.error || "The host no longer takes this page.");
                }
                return;
            }
            const session = answer.body.session;
            const panel = document.getElementById("session_panel");
            if (session.state === "running" && sessionTimer === null) {
                showSession(session);
                followSession();
            } else if (session.state !== "running") {
                // One that started and ended between two looks is shown too.
                if (
                    session.state !== "idle" &&
                    (String(session.id) !== panel.dataset.sessionId ||
                        panel.dataset.state !== session.state)
                ) {
                    showSession(session);
                }
                clearRefusal("session");
            }
            sessionSeen(session);
            const estimate = answer.body.estimate;
            if (estimate && estimate.state === "running") {
                followEstimate(estimate, false);
            } else if (!followedEstimate) {
                clearRefusal("estimate");
            }
        })
        .catch(function () {
            // a host that is not there (stopped): said, and asked again
            const status = document.getElementById("form_status");
            if (status.dataset.refusal !== "host") {
                showRefusal(status, HOST_SILENT, "host");
            }
            sessionNotKnown("the host does not answer");
        })
        .then(function () {
            setTimeout(watchHost, ACTIVITY_POLL_MS);
        });
}

// --- after a reload ---------------------------------------------------------------

// The fields the player has typed into or chosen since the page opened:
// the settings restored after a reload never overwrite them.
const touchedFields = new Set();

// Sets the form's named fields to `fields`, in the order a user would, so
// that each control's own script (the strategy's split controls) follows;
// a field the player has touched keeps what they gave it.
function fillForm(fields) {
    const form = document.getElementById("session_form");
    const order = [
        "option_menu_strategy",
        "option_menu_tandem_chip",
        "option_menu_tandem_chip_first_number",
        "option_menu_tandem_chip_second_number",
    ];
    const names = order.concat(
        Object.keys(fields).filter(function (name) {
            return order.indexOf(name) < 0;
        }),
    );
    names.forEach(function (name) {
        const element = form.elements.namedItem(name);
        if (
            !element ||
            !element.tagName ||
            !(name in fields) ||
            element.type === "submit" ||
            touchedFields.has(name)
        ) {
            return;
        }
        if (element.type === "checkbox") {
            element.checked = fields[name] === true;
        } else if (
            element.tagName === "SELECT" &&
            !Array.from(element.options).some(function (option) {
                return option.value === String(fields[name]);
            })
        ) {
            return; // a setting this page cannot show: the control keeps its own
        } else {
            element.value = fields[name];
        }
        element.dispatchEvent(new Event("change", { bubbles: true }));
    });
}

// The labels of the strategy's split controls, which come without any.
function labelSplitControls() {
    [
        ["option_menu_tandem_chip", "Split"],
        ["option_menu_tandem_chip_first_number", "First number"],
        ["option_menu_tandem_chip_second_number", "Second number"],
    ].forEach(function (pair) {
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
    const form = document.getElementById("session_form");
    ["input", "change"].forEach(function (kind) {
        form.addEventListener(kind, function (event) {
            // isTrusted: the player's own act, not fillForm's events
            if (event.isTrusted && event.target.name) {
                touchedFields.add(event.target.name);
            }
        });
    });
    document.getElementById("stop_session").addEventListener("click", stopSession);
    document.getElementById("cancel_estimate").addEventListener("click", function () {
        const button = document.getElementById("cancel_estimate");
        if (followedEstimate && !button.disabled) {
            button.disabled = true;
            cancelEstimate(followedEstimate.id);
        }
    });
    getJson("/api/form")
        .then(function (answer) {
            if (answer.ok && answer.body.form) {
                fillForm(answer.body.form);
            }
        })
        .catch(function () {
            // a host that keeps no settings
        })
        .then(function () {
            return getJson("/api/session");
        })
        .then(function (answer) {
            if (!answer) {
                return;
            }
            showSession(answer.body);
            if (answer.body.state === "running") {
                followSession();
            }
        })
        .catch(function () {
            // a host that plays no sessions itself
        });
    watchHost();
}
