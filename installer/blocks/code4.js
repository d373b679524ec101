
function toggleRudovoZeriOptions() {
    const strategyDropdown = document.getElementById("option_menu_strategy");
    const rudovozeriOptions = document.getElementById("option_menu_tandem_chip_container");
    const rudovozeriMenu = document.getElementById("option_menu_tandem_chip");
    const rudovozerinumbersOptions = document.getElementById("container_tandem_chip_numbers");
    const rudovozerifirstnumber = document.getElementById("option_menu_tandem_chip_first_number");
    const rudovozerisecondnumber = document.getElementById("option_menu_tandem_chip_second_number");

    // The second number must lie next to the first on the layout: zero
    // touches 1, 2 and 3; any other number its right-hand neighbour in the
    // same row (none in the column 3, 6, ..., 36) and the number below it.
    rudovozerifirstnumber.addEventListener("change", function () {
        const first = parseInt(rudovozerifirstnumber.value, 10);
        const options = [];
        if (first === 0) {
            options.push("1", "2", "3");
        } else {
            if (first % 3 !== 0 && first + 1 <= 36) {
                options.push(String(first + 1));
            }
            if (first + 3 <= 36) {
                options.push(String(first + 3));
            }
        }
        updateMenuOptions(rudovozerisecondnumber, options);
    });

    function updateMenuOptions(selectElement, options) {
        selectElement.innerHTML = "";
        const placeholder = document.createElement("option");
        placeholder.value = "";
        placeholder.textContent = "2nd number";
        selectElement.appendChild(placeholder);
        options.forEach(function (number) {
            const option = document.createElement("option");
            option.value = number;
            option.textContent = number;
            selectElement.appendChild(option);
        });
    }

    strategyDropdown.addEventListener("change", function () {
        if (strategyDropdown.value === "Rudovo Zeri") {
            rudovozeriOptions.classList.remove("hidden");
            rudovozeriMenu.setAttribute("required", "required");
        } else {
            rudovozeriOptions.classList.add("hidden");
            rudovozeriMenu.removeAttribute("required");
            rudovozeriMenu.value = "";
        }
    });

    // The block ends inside the custom branch of this listener: the host's
    // three lines after the charm-number reset close the branch, the
    // listener and this function.
    rudovozeriMenu.addEventListener("change", function () {
        if (rudovozeriMenu.value !== "Rudovo Zeri Custom") {
            rudovozerinumbersOptions.classList.add("hidden");
            rudovozerifirstnumber.removeAttribute("required");
            rudovozerisecondnumber.removeAttribute("required");
        } else {
            rudovozerinumbersOptions.classList.remove("hidden");
            rudovozerifirstnumber.setAttribute("required", "required");
            rudovozerisecondnumber.setAttribute("required", "required");
