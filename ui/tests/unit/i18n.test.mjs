import assert from "node:assert/strict";
import { test } from "node:test";

import { LANGUAGE_KEY, makeTranslate, readStoredChoice, resolveLanguage } from "../../src/i18n.js";

test("texts that name an object's built-in members are no dictionary keys", () => {
    const zh = makeTranslate("zh");
    for (const text of ["constructor", "toString", "__proto__", "hasOwnProperty", "valueOf"]) {
        assert.equal(zh(text), text, text);
        assert.equal(zh(text, { n: 1 }), text, `${text} with values`);
    }
    assert.equal(zh("Your GPUs"), "您的显卡");
});

test("translate fills only the placeholders it has values for", () => {
    const dict = { "{a} of {b}": "{b} 中的 {a}", "Blank": "", "Plain": "平常" };
    const zh = makeTranslate("zh", dict);
    const en = makeTranslate("en", dict);
    const cases = [
        [zh, "{a} of {b}", { a: 3 }, "{b} 中的 3"],
        [zh, "{a} of {b}", { a: 0, b: "" }, " 中的 0"],
        [zh, "{a} of {b}", undefined, "{b} 中的 {a}"],
        [en, "{a} of {b}", { b: 7 }, "{a} of 7"],
        [en, "Plain", undefined, "Plain"],
        [zh, "Plain", undefined, "平常"],
        [zh, "Not in the dictionary {n}", { n: 2 }, "Not in the dictionary 2"],
        [zh, "Blank", undefined, "Blank"],
        [zh, "{a} of {b}", { a: "{b}", b: "x" }, "x 中的 {b}"],
    ];
    for (const [tr, text, values, want] of cases) assert.equal(tr(text, values), want, `${text} ${JSON.stringify(values)}`);
});

test("the language: a stored choice, else the first system language that is Chinese or English", () => {
    const store = (value) => ({ getItem: (k) => (k === LANGUAGE_KEY ? value : null) });
    const failing = { getItem() { throw new Error("denied"); } };
    const cases = [
        [null, ["zh-TW", "en-US"], "zh"],
        [null, ["fr-FR", "en-GB"], "en"],
        [null, ["fr-FR"], "en"],
        [null, [], "en"],
        [null, ["en-US", "zh-CN"], "en"],
        [null, ["ZH-hk"], "zh"],
        ["zh", ["en-US"], "zh"],
        ["en", ["zh-CN"], "en"],
        ["auto", ["zh-CN"], "zh"],
        ["de", ["zh-CN"], "zh"],
    ];
    for (const [stored, system, want] of cases) {
        assert.equal(resolveLanguage(readStoredChoice(store(stored)), system), want, `${stored} ${system}`);
    }
    assert.equal(readStoredChoice(failing), "auto");
    assert.equal(readStoredChoice(undefined), "auto");
    assert.equal(resolveLanguage(readStoredChoice(failing), ["zh-TW"]), "zh");
});
