// The JavaScript linter's rules (scripts/format --check, scripts/lint): names
// used and never defined, variables defined and never used, and the rest of
// the recommended rules.
//
// The page's scripts (every .js under host/) are classic scripts of one page:
// what one declares at its top level, the others may use. So each is linted
// with the top-level names of the other page scripts as its globals, found by
// parsing them; a name that no page script declares and the browser lacks is
// undefined. Their own top-level names are left to the page (its handlers
// call them), every other name must be used.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import js from "@eslint/js";
import * as espree from "espree";
import globals from "globals";

const pageScripts = readdirSync("host", { recursive: true })
    .filter((path) => path.endsWith(".js") && !path.includes("node_modules"))
    .map((path) => join("host", path))
    .sort();

// The names a classic script declares at its top level.
function topLevelNames(file) {
    const program = espree.parse(readFileSync(file, "utf8"), {
        ecmaVersion: "latest",
        sourceType: "script",
    });
    const names = [];
    for (const statement of program.body) {
        if (statement.type === "FunctionDeclaration" || statement.type === "ClassDeclaration") {
            names.push(statement.id.name);
        } else if (statement.type === "VariableDeclaration") {
            for (const declarator of statement.declarations) {
                if (declarator.id.type === "Identifier") names.push(declarator.id.name);
            }
        }
    }
    return names;
}

const declared = new Map(pageScripts.map((file) => [file, topLevelNames(file)]));

function declaredElsewhere(file) {
    const names = {};
    for (const [other, otherNames] of declared) {
        if (other === file) continue;
        for (const name of otherNames) names[name] = "writable";
    }
    return names;
}

const unused = ["error", { vars: "all", args: "after-used", caughtErrors: "all" }];

export default [
    {
        ignores: ["build*/", ".venv/", "**/node_modules/", "installer/blocks/"],
    },
    js.configs.recommended,
    ...pageScripts.map((file) => ({
        files: [file],
        languageOptions: {
            ecmaVersion: "latest",
            sourceType: "script",
            globals: { ...globals.browser, ...declaredElsewhere(file) },
        },
        rules: { "no-unused-vars": ["error", { ...unused[1], vars: "local" }] },
    })),
    {
        // The browser tests: Node modules, with functions that run in the page
        // (and use what the page's scripts declare).
        files: ["**/*.mjs"],
        languageOptions: {
            ecmaVersion: "latest",
            sourceType: "module",
            globals: { ...globals.node, ...globals.browser, ...declaredElsewhere(null) },
        },
        rules: { "no-unused-vars": unused },
    },
];
