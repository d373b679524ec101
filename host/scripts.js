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

function saveForm() {
    const form = document.getElementById("session_form");
    const status = document.getElementById("form_status");
    const fields = formFields(form);
    return fetch("/api/form", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(fields),
    }).then(function (response) {
        status.textContent = response.ok ? "Session settings saved." : "Saving failed.";
    }).catch(function () {
        status.textContent = "Saving failed.";
    });
}

document.addEventListener("DOMContentLoaded", function () {
    toggleQuadrantsOptions();
    toggleTrackYourCharmNumberOptions();

    document.getElementById("session_form").addEventListener("submit", function (event) {
        event.preventDefault();
        saveForm();
    });
});
