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

// What every request of the page's script carries: the token of this run
// of the host, which the host put into the page.
function tokenHeaders() {
    const token = document.querySelector('meta[name="tandem-host-token"]');
    return token ? { "X-Tandem-Token": token.content } : {};
}

// What every request that changes something carries: a JSON body, and the token.
function postHeaders() {
    return { "Content-Type": "application/json", ...tokenHeaders() };
}

// The host's answer to a request: its JSON body (an empty object when it has
// none), and whether the host took the request.
function hostAnswer(response) {
    return response.text().then(function (text) {
        return { ok: response.ok, status: response.status, body: text ? JSON.parse(text) : {} };
    });
}

// A request that reads: with the page's token; the host's answer as
// hostAnswer reads it.
function getJson(path) {
    return fetch(path, { headers: tokenHeaders() }).then(hostAnswer);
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
// with the session it started. One request at a time: a second click while
// the first is answered does nothing.
let startPending = false;

function saveForm() {
    const form = document.getElementById("session_form");
    const status = document.getElementById("form_status");
    const button = document.getElementById("start_session");
    if (startPending) {
        return;
    }
    startPending = true;
    button.disabled = true;
    const fields = formFields(form);
    const answered = function () {
        startPending = false;
        button.disabled = document.getElementById("session_panel").dataset.state === "running";
    };
    return postJson("/api/form", fields).then(function (answer) {
        answered();
        if (!answer.ok) {
            if (answer.status === 409) {
                showRefusal(status, answer.body.error, "session");
            } else {
                showStatus(status, answer.body.error || "Saving failed.", true);
            }
            showFieldRefusal(answer.body);
            markSessionOlder();
            return;
        }
        showStatus(status, "Session settings saved.", false);
        if (answer.body.session) {
            showSession(answer.body.session);
            followSession();
            loadHistory();
        }
    }).catch(function () {
        answered();
        showRefusal(status, "The host did not answer: nothing was started.", "host");
    });
}

// Following the session (its panel, Stop, the table's phase) and the
// estimates (progress, Cancel) is in session_controls.js, the list of past
// sessions in history.js.

// --- the strategy module's estimates -------------------------------------------

// Asks the host for the estimate `kind`; one request at a time, and none
// while an estimate runs (the buttons are off then).
let estimatePending = false;

function calculate(kind, output) {
    if (estimatePending || followedEstimate) {
        return;
    }
    estimatePending = true;
    estimateButtons(true);
    const fields = formFields(document.getElementById("session_form"));
    showStatus(output, "", false);
    delete output.dataset.stale;
    const refused = function (message, answer) {
        estimatePending = false;
        if (!followedEstimate) {
            estimateButtons(false);
        }
        if (answer && answer.status === 409) {
            showRefusal(output, message, "estimate");
        } else {
            showStatus(output, message, true);
        }
        output.dataset.state = "refused";
    };
    postJson("/api/" + kind, fields).then(function (answer) {
        if (!answer.ok) {
            refused(answer.body.error || "The host refused the calculation.", answer);
            showFieldRefusal(answer.body);
            if (answer.body.running) {
                followEstimate(answer.body.running, false);
            }
            return;
        }
        estimatePending = false;
        followEstimate(answer.body.job, true);
    }).catch(function () {
        refused("The host did not answer.");
    });
}

document.addEventListener("DOMContentLoaded", function () {
    toggleQuadrantsOptions();
    toggleTrackYourCharmNumberOptions();

    document.getElementById("session_form").addEventListener("submit", function (event) {
        event.preventDefault();
        saveForm();
    });

    // Enter in a field starts nothing: only a click on Start session does.
    document.getElementById("session_form").addEventListener("keydown", function (event) {
        if (event.key === "Enter" && event.target.tagName === "INPUT") {
            event.preventDefault();
        }
    });

    // The answer to the last start (saved, or its error) holds until the
    // form changes: then it is no longer of what the form holds.
    document.getElementById("session_form").addEventListener("input", function () {
        showStatus(document.getElementById("form_status"), "", false);
    });

    // The hint that no report goes out holds while no address is typed.
    const address = document.getElementById("to_addr");
    const reportHint = function () {
        document.getElementById("report_hint").classList.toggle("hidden", address.value.trim() !== "");
    };
    address.addEventListener("input", reportHint);
    address.addEventListener("change", reportHint); // also when the saved form is restored
    reportHint();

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
