import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import * as t from "../../src/tune.js";
import { ZH_DICTIONARY, makeTranslate } from "../../src/i18n.js";

const en = makeTranslate("en");

test("cap minutes left: 8 steps of 70 s", () => {
    const cases = [
        [{ step: 1, steps: 8, phase: "settling", step_seconds: 70 }, 10],
        [{ step: 8, steps: 8, phase: "settling", step_seconds: 70 }, 2],
        [{ step: 8, steps: 8, phase: "measuring", step_seconds: 70 }, 1],
        [{ step: 0, steps: 8, phase: "measuring" }, 9],  // step at least 1, 70 s by default
    ];
    for (const [status, minutes] of cases) assert.equal(t.capMinutesLeft(status), minutes, JSON.stringify(status));
});

test("progress texts", () => {
    const cases = [
        [{ mode: "offset", state: "running" }, "Starting the efficiency test…"],
        [{ mode: "offset", phase: "confirming", testing_offset_mhz: 150, testing_mhz: 2700 },
            "Longer check: holding +150 MHz at 2,700 MHz for about 5 minutes and checking its results."],
        [{ mode: "offset", stage: "speed", phase: "measuring", testing_offset_mhz: 150, testing_mhz: 2805 },
            "Trying 2,805 MHz at +150 MHz: checking the results."],
        [{ mode: "offset", stage: "offset", phase: "settling", step: 0, steps: 6, testing_offset_mhz: 0, testing_mhz: 2700 },
            "Testing +0 MHz at 2,700 MHz (step 1 of up to 6): letting the speed settle."],
        [{ mode: "offset", stage: "offset", phase: "measuring", step: 2, steps: 6, testing_offset_mhz: 100, testing_mhz: 2700 },
            "Testing +100 MHz at 2,700 MHz (step 2 of up to 6): checking the results."],
        [{ mode: "cap", testing_mhz: 0 }, "Starting the efficiency test…"],
        [{ mode: "cap", testing_mhz: 2775, step: 1, steps: 8, phase: "settling", step_seconds: 70 },
            "Testing 2,775 MHz (step 1 of 8): letting the speed settle. About 10 minutes left."],
        [{ mode: "cap", testing_mhz: 1375, step: 8, steps: 8, phase: "measuring", step_seconds: 70 },
            "Testing 1,375 MHz (step 8 of 8): measuring. About 1 minute left."],
    ];
    for (const [status, text] of cases) assert.equal(t.tuneProgressText(status, en), text);
});

test("summaries and hints", () => {
    const confirmed = [{ confirmed: true, problem: null }];
    const cases = [
        [{ mode: "offset", state: "cancelled", restored: true }, "Stopped early. Your previous core settings are back on."],
        [{ mode: "offset", state: "failed", message: "GPU not found", restored: false }, "The test stopped: GPU not found"],
        [{ mode: "offset", state: "done", ended: "confirmed", results: confirmed, restored: true },
            "Done. Your previous core settings are back on. The rows you can use passed a 5-minute check. Press Use on the one you want, then watch it for a few hours, because a test this short can't prove long-term stability."],
        [{ mode: "offset", state: "done", ended: "confirmed", results: [{ confirmed: true, problem: "slow" }], restored: true },
            "Done. Your previous core settings are back on."],
        [{ mode: "offset", state: "done", ended: "no_gain", restored: true },
            "No offset used less power than none at all, so there's nothing to change. Your previous core settings are back on."],
        [{ mode: "offset", state: "done", ended: "problem", restored: true },
            "No offset could be trusted on this GPU at this core speed. Your previous core settings are back on."],
        [{ mode: "cap", state: "done", restored: true }, "Done. Your previous core speed is back on. Pick a row to use it."],
        [{ mode: "cap", state: "cancelled", restored: false, message: "Stopped before the end. Note." },
            "Stopped early. Your previous core speed is back on. Stopped before the end. Note."],
        [{ mode: "cap", state: "failed", restored: false, message: "nothing to test" }, "The test stopped: nothing to test"],
    ];
    for (const [status, text] of cases) assert.deepEqual(t.tuneHint(status, true, en), [text]);
    assert.deepEqual(t.tuneHint(null, false, en), [t.TUNE_INTRO]);
    assert.deepEqual(t.tuneHint(null, true, en), [t.TUNE_INTRO, t.TUNE_OFFSET_INTRO]);
});

const row = (efficiency, hashrate, extra = {}) => ({ efficiency, hashrate, confirmed: false, problem: null, ...extra });

test("most efficient and fastest rows", () => {
    const cases = [
        // No confirmed rows: the rows before the one that precedes the first problem.
        { rows: [row(5, 1), row(7, 2), row(9, 3), row(1, 1, { problem: "slow" })], best: 1, fast: -1 },
        { rows: [row(5, 1), row(5, 2)], best: 0, fast: -1 },
        { rows: [row(5, 1, { problem: "rejected" }), row(9, 2)], best: -1, fast: -1 },
        { rows: [row(5, 1), row(9, 2, { problem: "rejected" })], best: -1, fast: -1 },
        { rows: [row(0, 1), row(-1, 2), row("x", 3)], best: -1, fast: -1 },
        // Clean confirmed rows decide, whatever stands around them.
        { rows: [row(9, 1, { problem: "rejected" }), row(5, 10, { confirmed: true, hold: true }), row(6, 8, { confirmed: true }), row(7, 10, { confirmed: true })],
            best: 3, fast: 1 },
    ];
    for (const c of cases) {
        assert.equal(t.mostEfficientRow(c.rows), c.best, JSON.stringify(c.rows));
        assert.equal(t.fastestRow(c.rows), c.fast, JSON.stringify(c.rows));
    }
    const mixed = [row(1, 1), row(2, 2, { confirmed: true }), row(3, 3, { problem: "slow" }), row(4, 4, { confirmed: true })];
    assert.deepEqual(t.tuneRowOrder(mixed), [1, 3, 0, 2]);
    assert.deepEqual(mixed.map((_, i) => t.usableRow(mixed, i)), [false, true, false, true]);
    const plain = [row(1, 1), row(2, 2, { problem: "slow" })];
    assert.deepEqual(plain.map((_, i) => t.usableRow(plain, i)), [true, false]);
});

test("miner key, mining flag, disabled reasons and problems", () => {
    const catalog = { devices: [{ stable_id: "gpu:0000:01:00.0:GPU-a" }, { stable_id: "gpu:0000:02:00.0:GPU-b" }] };
    assert.equal(t.tuneMinerKey(catalog, "GPU-b"), "gpu:0000:02:00.0:GPU-b");
    assert.equal(t.tuneMinerKey(catalog, ""), "");
    const state = { phase: "mining", miners: [{ key: "k", mining: true }] };
    assert.equal(t.tuneMining(state, "k"), true);
    assert.equal(t.tuneMining({ ...state, phase: "stopped" }, "k"), false);
    assert.equal(t.tuneMining({ phase: "mining", miners: [{ key: "k", mining: false }] }, "k"), false);
    assert.equal(t.tuneDisabledReason({ mining: false, otherRunning: true }, en), "Start mining on this GPU first; the test measures it while it mines.");
    assert.equal(t.tuneDisabledReason({ mining: true, otherRunning: true }, en), "Another GPU is being tested. Wait for it to finish.");
    assert.equal(t.tuneDisabledReason({ mining: true, otherRunning: false }, en), "");
    assert.equal(t.problemText("bad_results", en), "Computed wrong results");
    assert.equal(t.problemText("toString", en), "");
});

test("every text of the block has a Chinese entry", () => {
    for (const key of Object.keys(t.TUNE_ZH)) assert.ok(ZH_DICTIONARY[key], key);
    // The English texts stand in the sources as literals beginning with a capital or a placeholder
    // (tune.js up to its dictionary).
    const [pure, view] = ["tune.js", "tune_view.js"].map((f) => readFileSync(new URL(`../../src/${f}`, import.meta.url), "utf8"));
    const sources = `${pure.slice(0, pure.indexOf("export const TUNE_ZH"))}\n${view}`;
    const texts = [...sources.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)).filter((s) => /^[A-Z{]/.test(s))
        // The finished notice stays English in both languages.
        .filter((s) => s !== "The efficiency test finished.");
    assert.ok(texts.length > 50, `found ${texts.length} texts`);
    for (const key of texts) assert.ok(Object.hasOwn(ZH_DICTIONARY, key), `no Chinese entry for ${JSON.stringify(key)}`);
    const zh = makeTranslate("zh");
    assert.equal(zh("{mhz} MHz, +{offset}", { mhz: "2,700", offset: 150 }), "2,700 MHz，+150");
});
