// Every English text the page can show has a Chinese entry, and every entry is still shown
// somewhere: the keys come from the sources (each literal given to the lookup) and from the page
// (its text nodes and translated attributes as a real HTML parser reads them).
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { test } from "node:test";

import { ZH_DICTIONARY, normaliseKey } from "../../src/i18n.js";
import { UI, launch } from "../e2e/rig.mjs";
import { findCalls, literalKeys, sourceFiles, tokenize } from "./js_scan.mjs";

const SRC = join(UI, "src");

// The lookup under its names, and the helpers that hand one of their arguments to it, by file.
const LOOKUPS = { translate: 0, tr: 0, "ctx.translate": 0 };
const HELPERS = {
    "dashboard/flows.js": { success: 1, failure: 1 },
    "dashboard/model.js": { add: 2 },
    "settings/checks.js": { fail: 1 },
    "live/view.js": { figure: 0 },
    "tune_view.js": { add: 1 },
};

// Lookups of a computed text: the call as written, and every key it can produce. Each key must
// still be written in the sources (a literal, or a template with the constant it names), so a
// renamed label fails here.
const COMPUTED = {
    // Aliases and helpers: their keys come from their own call sites.
    "power_view.js: ctx.translate(text)": [],
    "tune_view.js: ctx.translate(text)": [],
    "dashboard/flows.js: ctx.translate(text)": [],
    "dashboard/model.js: translate(title)": [],
    "settings/checks.js: translate(error)": [],
    "live/view.js: translate(label)": [],
    "tune_view.js: tr(text)": [],
    // translatePage: the page's own texts, collected below.
    "main.js: translate(key)": [],
    "main.js: translate(title)": [],
    // Label tables.
    "dashboard/model.js: translate(UNSUPPORTED_REASONS[code])": [
        "the NVIDIA driver is not installed or could not be loaded",
        "the NVIDIA driver is too old; update it from nvidia.com",
        "this GPU model is not supported yet",
        "this GPU does not have enough video memory",
        "this GPU failed the miner's start-up self-check",
        "the miner's GPU files do not match this version; reinstall Zolva Miner",
    ],
    "dashboard/view.js: translate(connecting ? \"Connecting\" : phaseLabel(phase))":
        ["Connecting", "Starting", "Mining", "Stopping", "Stopped", "Problem", "Unknown"],
    "dashboard/view.js: translate(status)":
        ["Mining", "Stopped", "Starting", "No readings", "Waiting for pool", "Ready", "Ready (untested model)", "Monitoring only", "Unknown", "Not supported"],
    "dashboard/view.js: translate(r.label)": ["Last 5 minutes", "Last 30 minutes", "Last hour", "Last 6 hours", "Last 24 hours"],
    "live/texts.js: translate(label)": ["Accepted", "Rejected", "Too late", "Sent twice", "No answer", "Not sent", "Failed the check"],
    "live/texts.js: translate(tier.name)": ["Common", "Uncommon", "Rare", "Epic", "Legendary", "Mythic"],
    "live/texts.js: translate(tierById(tierId).name)": [],
    "live/view.js: translate(tier.name)": [],
    "live/view.js: translate(t.name)": [],
    "live/texts.js: translate(explanation)": [
        "Accepted by the pool. It counts toward your pay.",
        "Rejected by the pool, so it doesn't count toward your pay.",
        "Reached the pool after it had moved on to new work, so it didn't count.",
        "The pool already had this one, so it didn't count twice.",
        "The pool never answered.",
        "Couldn't be sent to the pool.",
        "Didn't pass the miner's own safety check, so it wasn't sent.",
    ],
    "live/texts.js: translate(range.label)": ["Last 15 minutes", "Last hour", "Last 6 hours", "Since the app opened"],
    "settings.js: translate(label)": [
        "Europe", "North America", "South America", "Singapore", "China (Hong Kong)", "Russia", "Middle East",
        "TH/s (terahashes)", "PH/s (petahashes)", "GH/s (gigahashes)", "MH/s (megahashes)", "kH/s (kilohashes)", "H/s (hashes)",
        "Automatic (pick a unit per number)",
    ],
    "settings/view.js: ctx.translate(FEE_TEXT)": [
        "Zolva Miner has a 1% developer fee. Every so often it mines for the developers for a few minutes, until 1% of the work the pool accepted from you is covered. Rejected and stale shares are not charged.",
    ],
    "tune.js: translate(TUNE_INTRO)": [
        "Zolva Miner tests 8 core speeds on this GPU while it mines (about 10 minutes), measures speed and power at each, and shows which gives the most work per watt. Your current setting goes back on afterwards. Close games and other apps that use the GPU first, or the results will be off. Windows asks for administrator permission once.",
    ],
    "tune.js: translate(TUNE_OFFSET_INTRO)": [
        "The undervolt test finds the best core offset and speed for this GPU. Starting from the core speed you set above, it raises the offset step by step until it finds a problem or more offset saves nothing. It then tries faster and slower speeds at that offset, and holds the best settings for 5 minutes each. Throughout, it recomputes some of the GPU's real results to catch wrong answers. It takes about 15 to 30 minutes, and mining carries on. A crash can blank your screen for a moment, or restart Windows if this GPU drives your display, so save your work first. Your current settings go back on afterwards.",
    ],
    "tune.js: translate(PROBLEMS[problem])":
        ["Computed wrong results", "The pool rejected a share", "Mining slowed down", "Mining stopped", "Too few results to check"],
    "tune_view.js: tr(h)": ["Speed and offset", "Mining speed", "Power", "Efficiency", "Results checked", "Core speed"],
    // The plural and duration keys are chosen by count from tables of literals.
    "live/texts.js: translate(n === 1 ? one : many)": [
        "{n} minute", "{n} minutes", "{n} hour", "{n} hours", "{n} day", "{n} days",
        "{n} week", "{n} weeks", "{n} month", "{n} months", "{n} year", "{n} years",
    ],
};

// Keys the page uses that stay outside the dictionary: numbers with units and input examples.
const UNTRANSLATED = new Set(["N/A", "0", "0 H/s", "0.00%", "zlv1p…", "stratum+tcp://server:port"]);

// Entries whose Chinese needs no Han character: the self-mapped ones and texts of numbers and names.
const WITHOUT_HAN = new Set([
    "Zolva Miner", "{section} - Zolva Miner", "{pool} {server}",
    "{value} MHz", "{mhz} MHz", "+{n} MHz", "{tier} · {luck}", "{range}: {summary}.", "{gpu}: {detail}",
    "{mhz} MHz, +{offset}",
    // Separators the code joins translated parts with.
    ", ", "; ", "{sentence} {next}",
]);

function sourceKeys() {
    const keys = new Map(); // key -> first file that uses it
    const computedSeen = new Set();
    const problems = [];
    const files = sourceFiles(SRC).map((file) => {
        const src = readFileSync(file, "utf8");
        return { rel: relative(SRC, file).split("\\").join("/"), src, tokens: tokenize(src) };
    });
    const literals = new Set(files.flatMap((f) => f.tokens.filter((t) => (t.type === "str" || t.type === "tpl") && t.value !== null).map((t) => t.value)));
    // One reason is a template naming the driver site's constant.
    const written = (k) => literals.has(k) || files.some((f) => f.src.includes(k.replace("nvidia.com", "${NVIDIA_DRIVER_SITE}")));
    for (const { rel, src, tokens } of files) {
        const callees = { ...LOOKUPS, ...(HELPERS[rel] ?? {}) };
        for (const site of findCalls(tokens, new Set(Object.keys(callees)))) {
            const arg = site.args[callees[site.callee]];
            if (!arg || !arg.length) {
                problems.push(`${rel}: ${site.callee}() without its text`);
                continue;
            }
            const call = `${rel}: ${site.callee}(${src.slice(arg[0].start, arg[arg.length - 1].end)})`;
            let list = literalKeys(arg);
            if (!list) {
                if (!Object.hasOwn(COMPUTED, call)) {
                    problems.push(`computed text not on the list: ${call}`);
                    continue;
                }
                computedSeen.add(call);
                list = COMPUTED[call];
                for (const k of list) if (!written(k)) problems.push(`${call}: "${k}" is written nowhere in the sources`);
            }
            for (const k of list) if (!keys.has(k)) keys.set(k, rel);
        }
    }
    for (const c of Object.keys(COMPUTED)) if (!computedSeen.has(c)) problems.push(`listed computed text no longer in the sources: ${c}`);
    return { keys, problems };
}

// The page's static texts as the browser parses them, script and style left out.
async function pageKeys() {
    const html = readFileSync(join(UI, "index.html"), "utf8");
    const executablePath = process.env.ZLV_CHROMIUM || "/usr/bin/chromium";
    assert.ok(existsSync(executablePath), `${executablePath} is missing: run scripts/setup-deps.sh`);
    const browser = await launch();
    try {
        const page = await browser.newPage();
        return await page.evaluate((source) => {
            const doc = new DOMParser().parseFromString(source, "text/html");
            const out = [];
            const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
                if (!n.parentElement?.closest("script, style")) out.push(n.nodeValue);
            }
            for (const el of doc.body.querySelectorAll("*")) {
                for (const a of ["title", "aria-label", "placeholder", "data-tip", "data-panel-title"]) if (el.hasAttribute(a)) out.push(el.getAttribute(a));
            }
            out.push(doc.title);
            return out;
        }, html);
    } finally {
        await browser.close();
    }
}

// The keys written in the Chinese tables (the dictionary's own literal, what is assigned into it,
// and every exported table ending in _ZH that is spread into it), with their files.
function writtenTableKeys() {
    const out = [];
    for (const file of sourceFiles(SRC)) {
        const rel = relative(SRC, file).split("\\").join("/");
        const tokens = tokenize(readFileSync(file, "utf8"));
        for (let k = 0; k < tokens.length; k++) {
            const v = tokens[k].value;
            const starts = (/_ZH$/.test(v) || v === "ZH_DICTIONARY") && tokens[k + 1]?.value === "=" && tokens[k + 2]?.value === "{"
                ? k + 2
                : v === "assign" && tokens[k + 2]?.value === "ZH_DICTIONARY" && tokens[k + 3]?.value === "," && tokens[k + 4]?.value === "{" ? k + 4 : -1;
            if (starts < 0) continue;
            let depth = 0;
            for (let m = starts; m < tokens.length; m++) {
                const t = tokens[m];
                if (t.type === "punct" && "([{".includes(t.value)) depth++;
                else if (t.type === "punct" && ")]}".includes(t.value) && --depth === 0) break;
                else if (depth === 1 && t.type === "str" && tokens[m + 1]?.value === ":" && [",", "{"].includes(tokens[m - 1].value)) out.push({ key: t.value, rel });
            }
        }
    }
    return out;
}

const HAN = /\p{Script=Han}/u;
const placeholders = (s) => [...new Set([...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]))].sort();

test("the dictionary covers exactly the texts the page can show", async () => {
    const { keys, problems } = sourceKeys();
    for (const raw of await pageKeys()) {
        const k = normaliseKey(raw);
        if (k !== "" && !keys.has(k)) keys.set(k, "index.html");
    }
    for (const [k, where] of keys) {
        if (!UNTRANSLATED.has(k) && !Object.hasOwn(ZH_DICTIONARY, k)) problems.push(`no entry (${where}): ${JSON.stringify(k)}`);
    }
    for (const [k, v] of Object.entries(ZH_DICTIONARY)) {
        if (!keys.has(k)) problems.push(`entry no code or page uses: ${JSON.stringify(k)}`);
        if (UNTRANSLATED.has(k)) problems.push(`entry for an untranslated text: ${JSON.stringify(k)}`);
        if (typeof v !== "string" || v === "") {
            problems.push(`empty entry: ${JSON.stringify(k)}`);
            continue;
        }
        if (placeholders(k).join() !== placeholders(v).join()) problems.push(`placeholders differ: ${JSON.stringify(k)} -> ${JSON.stringify(v)}`);
        if (!HAN.test(v) && !WITHOUT_HAN.has(k)) problems.push(`no Chinese in the entry of ${JSON.stringify(k)}: ${JSON.stringify(v)}`);
    }
    for (const k of WITHOUT_HAN) if (!Object.hasOwn(ZH_DICTIONARY, k)) problems.push(`listed entry without Han is gone: ${JSON.stringify(k)}`);
    assert.deepEqual(problems, []);
    console.log(`ZH_DICTIONARY: ${Object.keys(ZH_DICTIONARY).length} entries, ${keys.size} texts in use`);
});

test("no Chinese table repeats a key, so no entry silently replaces another", () => {
    const seen = new Map();
    const repeated = [];
    for (const { key, rel } of writtenTableKeys()) {
        if (seen.has(key)) repeated.push(`${JSON.stringify(key)} in ${seen.get(key)} and ${rel}`);
        else seen.set(key, rel);
    }
    assert.ok(seen.size > 400, `only ${seen.size} keys found in the tables`);
    assert.deepEqual(repeated, []);
});

test("the scanner reads every kind of literal and refuses a computed text", () => {
    const src = [
        "translate('single');",
        "translate(\"double \\\"quoted\\\"\", { n });",
        "translate(`plain template`);",
        "translate(ok ? \"yes\" : n > 1 ? 'many' : `one`);",
        "const r = /translate\\(\"in a regex\"\\)/g; // translate(\"in a comment\")",
        "/* translate(\"in a block\") */ x = `${translate(\"inside a template\")}`;",
        "ctx.translate(label); other.translate(\"a method of something else\");",
        "function translate(text) { return text; }",
    ].join("\n");
    const calls = findCalls(tokenize(src), new Set(["translate", "ctx.translate"]));
    assert.deepEqual(calls.map((c) => literalKeys(c.args[0])), [
        ["single"], ["double \"quoted\""], ["plain template"], ["yes", "many", "one"], ["inside a template"], null,
    ]);
    assert.equal(calls[5].callee, "ctx.translate");
});
