// The host page's list of past sessions, from the host's records: when, the
// split, the amounts, the outcome, the rounds and the final balance, each
// with its record, plot, report and rounds as CSV.

// The header of the column of each session's links (index.html's too).
const HISTORY_LINKS = "Record and files";

function historySplit(entry) {
    const splits = (entry.splits || []).map(function (split) {
        return split.join(" and ");
    });
    if (entry.split_mode === "random") {
        const shown =
            splits.length > 3
                ? splits.slice(0, 3).join(", ") + ", ... (" + splits.length + " drawn)"
                : splits.join(", ");
        return "Random Split: " + (shown || "none drawn");
    }
    return "Custom Split: " + (splits.length ? splits.join(", ") : "-");
}

// A link of a session's row, named for that session, so that a screen
// reader tells the rows' links apart.
function historyLink(href, text, session) {
    const link = document.createElement("a");
    link.href = href;
    link.target = "_blank";
    link.textContent = text;
    link.setAttribute("aria-label", text + " of " + session);
    return link;
}

function historyRow(entry) {
    const row = document.createElement("tr");
    row.dataset.sessionId = entry.id;
    row.dataset.outcome = entry.result || entry.state;
    const currency = entry.currency || "";
    // A running session has no outcome and no final balance yet: its
    // balance is that of its last settled round.
    const running = entry.state === "running";
    const cells = [
        (entry.started_at || entry.date || "-").replace("T", " "),
        historySplit(entry),
        amountsText(entry, currency),
        entry.result || (running ? "Running" : "-"),
        entry.rounds === null || entry.rounds === undefined ? "-" : String(entry.rounds),
        running
            ? money(entry.ledger_balance || entry.initial_balance, currency) + " so far"
            : money(entry.balance, currency),
    ];
    const labels = [
        "When",
        "Split",
        "Amounts",
        "Outcome",
        "Rounds",
        running ? "Balance" : "Final balance",
    ];
    cells.forEach(function (text, index) {
        const cell = document.createElement("td");
        cell.textContent = text;
        cell.dataset.label = labels[index];
        if (index === 3 && entry.reason) {
            cell.title = entry.reason;
        }
        row.appendChild(cell);
    });
    const links = document.createElement("td");
    links.className = "history-links";
    links.dataset.label = HISTORY_LINKS;
    const session = cells[0] === "-" ? "session " + entry.id : "the session of " + cells[0];
    links.appendChild(historyLink("/history/" + entry.id, "Record", session));
    if (entry.has_plot) {
        links.appendChild(historyLink("/history/" + entry.id + "/plot.png", "Plot", session));
    }
    if (entry.has_report) {
        links.appendChild(historyLink("/history/" + entry.id + "/report", "Report", session));
    }
    const csv = historyLink("/history/" + entry.id + "/rounds.csv", "CSV", session);
    csv.download = "session-" + entry.id + "-rounds.csv";
    links.appendChild(csv);
    row.appendChild(links);
    return row;
}

// The running session's row follows the session panel between two readings
// of the list, so that the two never show different rounds.
function followRunningRow(session) {
    const row = document.querySelector(
        '#history_rows tr[data-session-id="' + session.record_id + '"]',
    );
    if (!row || row.dataset.outcome !== "running") {
        return;
    }
    row.cells[4].textContent = String(session.spins);
    const balance = session.balance ?? session.initial_balance;
    row.cells[5].textContent = money(balance, session.currency || "") + " so far";
}

// Why the list could not be read, as the host said it, in a sentence of its own.
function historyUnread(why) {
    return "The past sessions could not be read. " + sentence(why);
}

function loadHistory() {
    const status = document.getElementById("history_status");
    const table = document.getElementById("history_table");
    const rows = document.getElementById("history_rows");
    return getJson("/api/history")
        .then(function (answer) {
            if (!answer.ok) {
                showStatus(status, historyUnread(answer.body.error || "the host refused"), true);
                return;
            }
            const sessions = answer.body.sessions || [];
            rows.replaceChildren.apply(rows, sessions.map(historyRow));
            table.classList.toggle("hidden", sessions.length === 0);
            showStatus(status, sessions.length ? "" : "No session has been played yet.", false);
            table.dataset.count = sessions.length;
        })
        .catch(function () {
            showStatus(status, historyUnread("the host did not answer"), true);
        });
}
