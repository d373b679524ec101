// The host page's script: each strategy's option controls, and the session
// form, which is saved as one JSON object of its named fields.

function toggleQuadrantsOptions() {
    const strategyDropdown = document.getElementById("option_menu_strategy");
    const quadrantsOptions = document.getElementById("option_menu_quadrants_container");
    const quadrantsMenu = document.getElementById("option_menu_quadrants");

    strategyDropdown.addEventListener("change", function () {
        if (strategyDropdown.value === "Quadrants") {
            quadrantsOptions.classList.remove("hidden");
            quadrantsMenu.setAttribute("required", "required");
        } else {
            quadrantsOptions.classList.add("hidden");
            quadrantsMenu.removeAttribute("required");
            quadrantsMenu.value = "";
        }
    });
}

function toggleTrackYourCharmNumberOptions() {
    const strategyDropdown = document.getElementById("option_menu_strategy");
    const trackCharmNumberContainer = document.getElementById("track_your_charm_number_container");
    const trackCharmNumberInput = document.getElementById("trackYourCharmNumber_center_input");

    strategyDropdown.addEventListener("change", function () {
        if (strategyDropdown.value === "Track Your Charm Number") {
            trackCharmNumberContainer.classList.remove("hidden");
            trackCharmNumberInput.setAttribute("required", "required");
        } else {
            trackCharmNumberContainer.classList.add("hidden");
            trackCharmNumberInput.removeAttribute("required");
            trackCharmNumberInput.value = "";
        }
    });
}

// Every named field of the session form, under its name: a checkbox as
// true or false, any other control as its value ("" when nothing is chosen).
function formFields(form) {
    const fields = {};
    Array.from(form.elements).forEach(function (element) {
        if (!element.name || element.type === "submit") {
            return;
        }
        fields[element.name] = element.type === "checkbox" ? element.checked : element.value;
    });
    return fields;
}

// What every request that changes something carries: a JSON body, and the
// token of this run of the host, which the host put into the page.
function postHeaders() {
    const token = document.querySelector('meta[name="tandem-host-token"]');
    const headers = { "Content-Type": "application/json" };
    if (token) {
        headers["X-Tandem-Token"] = token.content;
    }
    return headers;
}

// The host's answer to a request: its JSON body (an empty object when it has
// none), and whether the host took the request.
function hostAnswer(response) {
    return response.text().then(function (text) {
        return { ok: response.ok, body: text ? JSON.parse(text) : {} };
    });
}

// A request that changes something: `body` as JSON, with the page's token;
// the host's answer as hostAnswer reads it.
function postJson(path, body) {
    return fetch(path, { method: "POST", headers: postHeaders(), body: JSON.stringify(body) })
        .then(hostAnswer);
}

function showStatus(element, message, isError) {
    element.textContent = message;
    element.classList.toggle("error", Boolean(isError));
}

// Start: the host saves the form and, when it plays sessions itself, answers
// with the session it started.
function saveForm() {
    const form = document.getElementById("session_form");
    const status = document.getElementById("form_status");
    const fields = formFields(form);
    return postJson("/api/form", fields).then(function (answer) {
        if (!answer.ok) {
            showStatus(status, answer.body.error || "Saving failed.", true);
            showFieldRefusal(answer.body);
            markSessionOlder();
            return;
        }
        showStatus(status, "Session settings saved.", false);
        if (answer.body.session) {
            showSession(answer.body.session);
            followSession();
        }
    }).catch(function () {
        showStatus(status, "Saving failed.", true);
    });
}

// Following the session (its panel, Stop, the table's phase) is in
// session_controls.js, the list of past sessions in history.js.

// --- the strategy module's estimates -------------------------------------------

const ESTIMATE_POLL_MS = 200;

function calculate(kind, output) {
    const fields = formFields(document.getElementById("session_form"));
    showStatus(output, "", false);
    output.dataset.state = "running";
    output.dataset.currency = fields.currency;
    delete output.dataset.stale;
    const finish = function (message, isError, state) {
        showStatus(output, message, isError);
        output.dataset.state = state;
        estimateEnded(output);
    };
    postJson("/api/" + kind, fields).then(function (answer) {
        if (!answer.ok) {
            finish(answer.body.error || "The host refused the calculation.", true, "refused");
            showFieldRefusal(answer.body);
            offerCancel(answer.body.running);
            return;
        }
        estimateStarted(answer.body.job, output);
        const poll = function () {
            fetch("/api/jobs/" + answer.body.job.id).then(hostAnswer).then(function (reply) {
                const job = reply.body;
                if (job.state === "running") {
                    // The module's own announcement, while it calculates.
                    showStatus(output, job.announcement || "", false);
                    showEstimateProgress(job);
                    setTimeout(poll, ESTIMATE_POLL_MS);
                } else if (job.state === "cancelled") {
                    finish("Cancelled.", false, "cancelled");
                } else if (job.state === "finished" && output.dataset.stale) {
                    // Made for amounts the form no longer holds.
                    finish("The amounts changed while it ran: ask again.", false, "stale");
                } else if (job.state === "finished") {
                    output.dataset.announcement = job.announcement || "";
                    finish(kind === "probability" ? job.result.text + " %" : job.result.text,
                           false, "finished");
                    // For the exact odds beside it (odds_panel.js).
                    output.dispatchEvent(new CustomEvent("estimate-finished",
                                                         { detail: { kind: kind, job: job } }));
                } else {
                    finish("The calculation failed: " + job.error, true, "failed");
                }
            }).catch(function () {
                finish("The host did not answer.", true, "failed");
            });
        };
        poll();
    }).catch(function () {
        finish("The host did not answer.", true, "failed");
    });
}

document.addEventListener("DOMContentLoaded", function () {
    toggleQuadrantsOptions();
    toggleTrackYourCharmNumberOptions();

    document.getElementById("session_form").addEventListener("submit", function (event) {
        event.preventDefault();
        saveForm();
    });

    // The error of the last start holds until the form changes.
    document.getElementById("session_form").addEventListener("input", function () {
        const status = document.getElementById("form_status");
        if (status.classList.contains("error")) {
            showStatus(status, "", false);
        }
    });

    // An estimate holds for the amounts it was made of.
    ["base_unit", "initial_balance", "goal", "max_loss", "casino", "table", "currency"].forEach(
        function (id) {
            document.getElementById(id).addEventListener("input", function () {
                ["goal_probability", "optimal_base_unit"].forEach(function (output) {
                    const element = document.getElementById(output);
                    if (element.dataset.state !== "running") {
                        showStatus(element, "", false);
                        delete element.dataset.state;
                    } else {
                        element.dataset.stale = "1";
                    }
                });
            });
        });

    document.getElementById("goal_probability_button").addEventListener("click", function () {
        calculate("probability", document.getElementById("goal_probability"));
    });
    document.getElementById("optimal_base_unit_button").addEventListener("click", function () {
        calculate("optimal_base_unit", document.getElementById("optimal_base_unit"));
    });

    // A session started earlier (from another tab, say) is followed too,
    // and the form shows the settings last saved.
    restorePage();
});
