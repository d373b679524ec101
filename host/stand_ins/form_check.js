// The form as the host reads it, shown as it is typed: beside each amount the
// sum the host understood (two decimals and the currency), and beside each
// field the host refuses its one line, from POST /api/form/check. The
// browser's own validation is off (the form is novalidate), so every field
// has one message, the host's, the same line a start would answer with.

// The same pause as the odds' (odds_panel.js), so that the readings beside
// the fields never lag behind the odds of what they read.
const CHECK_DEBOUNCE_MS = 120;
const AMOUNT_FIELDS = ["base_unit", "initial_balance", "goal", "max_loss"];
const REPORT_KEPT_NOTE =
    "no mail server is set up: the report will be kept on this computer, not sent";
let checkTimer = null;
let checkAsked = 0;
// The host's lines wait until the form has been filled in or restored, so
// that a fresh page does not open with refusals of what nobody typed yet.
let formEngaged = false;

// The note beside the control named `name`: inside its labelled span when it
// has one, else right after the control. Made on first use.
function fieldNote(name) {
    const id = name + "_note";
    let note = document.getElementById(id);
    if (note) {
        return note;
    }
    const control = document.getElementById("session_form").elements.namedItem(name);
    if (!control || !control.tagName) {
        return null;
    }
    note = document.createElement("output");
    note.id = id;
    note.className = "field-note";
    note.htmlFor = control.id;
    const wrapper = control.closest(".field");
    (wrapper || control).insertAdjacentElement(wrapper ? "beforeend" : "afterend", note);
    return note;
}

function setFieldNote(name, text, isError) {
    const note = fieldNote(name);
    if (!note) {
        return;
    }
    note.textContent = text;
    note.classList.toggle("error", Boolean(isError));
    note.classList.toggle("hidden", !text);
    const control = document.getElementById("session_form").elements.namedItem(name);
    if (control && control.setAttribute) {
        if (isError) {
            control.setAttribute("aria-invalid", "true");
        } else {
            control.removeAttribute("aria-invalid");
        }
    }
}

// The host's reading of the form: every note from it, none left over from
// an earlier one.
function showFormReading(reading) {
    const currency = document.getElementById("currency").value;
    document.querySelectorAll("#session_form .field-note").forEach(function (note) {
        const name = note.id.slice(0, -"_note".length);
        if (!(name in reading.messages) && AMOUNT_FIELDS.indexOf(name) < 0) {
            setFieldNote(name, "", false);
        }
    });
    AMOUNT_FIELDS.forEach(function (name) {
        const understood = reading.amounts[name];
        setFieldNote(
            name,
            understood === undefined ? "" : "= " + understood + " " + currency,
            false,
        );
    });
    Object.keys(formEngaged ? reading.messages : {}).forEach(function (name) {
        setFieldNote(name, reading.messages[name], true);
    });
    showReportKept(reading);
    showLossFloor(reading, currency);
}

// Beside an address a start takes: that its report would be kept on this
// computer, not sent, where the host has no mail server to send it by.
function showReportKept(reading) {
    const address = document.getElementById("to_addr").value.trim();
    if (reading.report_kept && address && !("to_addr" in reading.messages)) {
        setFieldNote("to_addr", REPORT_KEPT_NOTE, false);
    }
}

// The loss floor beside its definition under the amounts, from the host's
// reading: only while the balance and the loss limit are both taken.
function showLossFloor(reading, currency) {
    const balance = reading.amounts.initial_balance;
    const limit = reading.amounts.max_loss;
    const taken =
        balance !== undefined &&
        limit !== undefined &&
        !("initial_balance" in reading.messages) &&
        !("max_loss" in reading.messages);
    const cents = taken ? Math.round(100 * Number(balance)) - Math.round(100 * Number(limit)) : 0;
    document.getElementById("loss_floor_value").textContent = taken
        ? ", here " + money(cents / 100, currency)
        : "";
}

// A refused start or estimate: its line beside the field it is about.
function showFieldRefusal(answer) {
    formEngaged = true;
    if (answer && answer.field) {
        setFieldNote(answer.field, answer.error, true);
    }
}

function checkForm() {
    const asked = ++checkAsked;
    postJson("/api/form/check", formFields(document.getElementById("session_form")))
        .then(function (answer) {
            if (asked === checkAsked) {
                // Not read (a host restarted since the page was loaded, say):
                // no reading is shown rather than one of what the form held before.
                showFormReading(answer.ok ? answer.body : { amounts: {}, messages: {} });
            }
        })
        .catch(function () {
            // a host that does not read the form ahead: the start's answer still does
        });
}

function formChanged(event) {
    if (event) {
        formEngaged = true;
    }
    clearTimeout(checkTimer);
    checkAsked += 1; // a reading on its way is of what the form no longer holds
    checkTimer = setTimeout(checkForm, CHECK_DEBOUNCE_MS);
}

document.addEventListener("DOMContentLoaded", function () {
    const form = document.getElementById("session_form");
    form.noValidate = true;
    form.addEventListener("input", formChanged);
    form.addEventListener("change", formChanged);
    formChanged();
});
