import assert from "node:assert/strict";
import { test } from "node:test";

import { makeTranslate } from "../../src/i18n.js";

test("texts that name an object's built-in members are no dictionary keys", () => {
    const zh = makeTranslate("zh");
    for (const text of ["constructor", "toString", "__proto__", "hasOwnProperty", "valueOf"]) {
        assert.equal(zh(text), text, text);
        assert.equal(zh(text, { n: 1 }), text, `${text} with values`);
    }
    assert.equal(zh("Your GPUs"), "您的显卡");
});
