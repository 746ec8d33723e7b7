// The static page in Chinese: text nodes found under their normalised keys with their edge blanks,
// the translated attributes and the document title; English leaves the page as written.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { ZH_DICTIONARY } from "../../src/i18n.js";
import { UI, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const UI_JSON = { version: 1, selected_device: null, window: null, paused_gpus: [], settings: { first_run_done: true, wallet: "w", stats_interval_ms: 2000 } };

// The paragraph as index.html writes it: over several indented lines.
const source = readFileSync(join(UI, "index.html"), "utf8");
const raw = /<p id="powerIntro"[^>]*>([^<]*)<\/p>/.exec(source)[1];
const oneLine = raw.replace(/\s+/g, " ").trim();
// The title is given leading and trailing white space once the page is parsed, before the script runs.
const SPACED_TITLE = `document.addEventListener("readystatechange", () => {
    if (document.readyState === "interactive") document.title = "\\n    Settings  ";
});`;

const ATTRIBUTES = [
    ["#startBtn", "title"],
    ["nav.tabs", "aria-label"],
    ["#logSearch", "placeholder"],
    ["#speedLabel", "data-tip"],
    ["section[data-panel='speed']", "data-panel-title"],
    ["#winMinimize", "aria-label"],
];

async function read(page) {
    return page.evaluate((attrs) => {
        const text = (sel) => [...document.querySelector(sel).childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.nodeValue);
        return {
            lang: document.documentElement.lang,
            title: document.title,
            intro: text("#powerIntro"),
            check: text("label.power-check"),
            attrs: attrs.map(([sel, name]) => document.querySelector(sel).getAttribute(name)),
        };
    }, ATTRIBUTES);
}

test("Chinese: a multi-line paragraph, an edge blank, the attributes and the title", async () => {
    assert.ok(raw.includes("\n") && /^\s/.test(raw) && /\s$/.test(raw), "the paragraph spans several lines in index.html");
    assert.ok(Object.hasOwn(ZH_DICTIONARY, oneLine), oneLine);

    const t = await openPage(rig, { locale: "zh-CN", ui: UI_JSON, initScript: SPACED_TITLE });
    const got = await read(t.page);
    assert.equal(got.lang, "zh-CN");
    assert.deepEqual(got.intro, [` ${ZH_DICTIONARY[oneLine]} `]);
    assert.deepEqual(got.check, [` ${ZH_DICTIONARY["Apply these again when mining starts after a Windows restart"]}`]);
    assert.equal(got.title, ZH_DICTIONARY.Settings);
    assert.deepEqual(got.attrs, [
        ZH_DICTIONARY["Starts mining on all your GPUs, except any you stopped with its own Stop button. If every GPU is stopped, this turns them all back on."],
        ZH_DICTIONARY.Views,
        ZH_DICTIONARY["Find text…"],
        ZH_DICTIONARY["How fast all your GPUs are working right now, added together. The pool estimates your speed from the shares it receives, so its number jumps around more and can differ, especially over short periods."],
        ZH_DICTIONARY["Mining speed"],
        ZH_DICTIONARY.Minimize,
    ]);
    await t.close();
});

test("English: the page stays as written", async () => {
    const t = await openPage(rig, { locale: "en-US", ui: UI_JSON, initScript: SPACED_TITLE });
    const got = await read(t.page);
    assert.equal(got.lang, "en");
    assert.deepEqual(got.intro, [raw]);
    assert.deepEqual(got.check, [" Apply these again when mining starts after a Windows restart"]);
    assert.equal(got.title, "Settings");
    assert.deepEqual(got.attrs.slice(1, 3), ["Views", "Find text…"]);
    await t.close();
});
