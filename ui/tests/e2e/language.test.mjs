import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { UI_JSON, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

// Sets the stored choice on the first load only, so a reload shows what the page stored itself.
const seedChoice = (choice) => `if (!sessionStorage.getItem("seeded")) { sessionStorage.setItem("seeded", "1"); localStorage.setItem("zolva-miner.language", ${JSON.stringify(choice)}); }`;
const menuState = (t) => t.page.evaluate(() => ({
    open: !document.getElementById("langMenu").hidden,
    expanded: document.getElementById("langButton").getAttribute("aria-expanded"),
    focus: document.activeElement?.dataset.lang || document.activeElement?.id || null,
}));
const waitLang = (page, lang) => page.waitForFunction((l) => document.documentElement.lang === l && document.documentElement.classList.contains("ready"), lang);

test("the controls show the language in force and the stored choice", async () => {
    const cases = [
        { choice: null, locale: "en-US", label: "EN", lang: "en", checked: "auto", autoLabel: "Automatic (match Windows)" },
        { choice: "zh", locale: "en-US", label: "中文", lang: "zh-CN", checked: "zh", autoLabel: "自动（跟随 Windows）" },
        { choice: "en", locale: "zh-CN", label: "EN", lang: "en", checked: "en", autoLabel: "Automatic (match Windows)" },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: UI_JSON, locale: c.locale, initScript: c.choice ? seedChoice(c.choice) : "" });
        const got = await t.page.evaluate(() => ({
            label: document.getElementById("langButtonLabel").textContent,
            title: document.getElementById("langButton").title,
            aria: document.getElementById("langButton").getAttribute("aria-label"),
            lang: document.documentElement.lang,
            options: [...document.querySelectorAll("#languageSelect option")].map((o) => `${o.value}:${o.textContent}`),
            selected: document.getElementById("languageSelect").value,
            items: [...document.querySelectorAll("#langMenu [role=menuitemradio]")].map((i) => `${i.dataset.lang}:${i.textContent}:${i.getAttribute("aria-checked")}`),
        }));
        assert.deepEqual(got, {
            label: c.label,
            title: "Language / 语言",
            aria: "Language / 语言",
            lang: c.lang,
            options: [`auto:${c.autoLabel}`, "en:English", "zh:简体中文"],
            selected: c.checked,
            items: [["auto", "Automatic / 自动"], ["en", "English"], ["zh", "简体中文"]].map(([id, text]) => `${id}:${text}:${id === c.checked}`),
        }, `${c.choice} ${c.locale}`);
        await t.close();
    }
});

test("choosing the stored language does not reload", async () => {
    const t = await openPage(rig, { ui: UI_JSON, initScript: seedChoice("en") });
    await t.page.evaluate(() => { window.__notReloaded = true; });
    await t.page.click("#langButton");
    await t.page.click('#langMenu [data-lang="en"]');
    await t.settle();
    assert.equal(await t.page.evaluate(() => window.__notReloaded === true), true);
    assert.deepEqual(await menuState(t), { open: false, expanded: "false", focus: null });
    await t.close();
});

test("another choice saves the history and the view and reopens on them in that language", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.page.click("#tabSettings");
    await t.page.clock.runFor(6000);
    assert.equal(await t.page.evaluate(() => localStorage.getItem("zolvaMiner.history.v1")), null);
    const reloaded = t.page.waitForEvent("load");
    await t.page.selectOption("#languageSelect", "zh");
    await reloaded;
    await waitLang(t.page, "zh-CN");
    const after = await t.page.evaluate(() => ({
        stored: localStorage.getItem("zolva-miner.language"),
        history: JSON.parse(localStorage.getItem("zolvaMiner.history.v1")).history.hashrate.length,
        view: document.querySelector("main .view:not([hidden])").id,
        returnView: sessionStorage.getItem("zolva-miner.return-view"),
        tab: document.getElementById("tabSettings").textContent,
        selected: document.getElementById("languageSelect").value,
    }));
    assert.ok(after.history > 0, "the history was saved before the reload");
    assert.deepEqual({ ...after, history: 1 }, { stored: "zh", history: 1, view: "view-settings", returnView: null, tab: "设置", selected: "zh" });
    await t.close();
});

test("a second window of the page follows a change through the storage event", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    const panel = await t.context.newPage();
    await panel.goto(`${rig.url}?panel=gpus`);
    await waitLang(panel, "en");
    assert.equal(await panel.title(), "Your GPUs - Zolva Miner");
    await t.page.click("#langButton");
    await t.page.click('#langMenu [data-lang="zh"]');
    await waitLang(panel, "zh-CN");
    await waitLang(t.page, "zh-CN");
    assert.equal(await panel.title(), "您的显卡 - Zolva Miner");
    // The panel window stores no return view of its own: the main window's is read and gone.
    assert.equal(await t.page.evaluate(() => sessionStorage.getItem("zolva-miner.return-view")), null);
    await panel.close();
    await t.close();
});

test("the menu by keyboard and pointer", async () => {
    const t = await openPage(rig, { ui: UI_JSON, initScript: seedChoice("en") });
    await t.page.focus("#langButton");
    await t.page.keyboard.press("Enter");
    assert.deepEqual(await menuState(t), { open: true, expanded: "true", focus: "en" });
    await t.page.keyboard.press("ArrowDown");
    assert.equal((await menuState(t)).focus, "zh");
    await t.page.keyboard.press("ArrowDown");
    assert.equal((await menuState(t)).focus, "auto");
    await t.page.keyboard.press("Escape");
    assert.deepEqual(await menuState(t), { open: false, expanded: "false", focus: "langButton" });
    // Escape closes it also once Tab has taken the focus out of it.
    await t.page.keyboard.press("Enter");
    await t.page.keyboard.press("Tab");
    await t.page.keyboard.press("Tab");
    const away = await menuState(t);
    assert.equal(away.open, true);
    assert.ok(!["auto", "en", "zh", "langButton"].includes(away.focus), `focus on ${away.focus}`);
    await t.page.keyboard.press("Escape");
    assert.deepEqual(await menuState(t), { open: false, expanded: "false", focus: "langButton" });
    // Space opens it again; a click outside closes it; the button closes it too.
    await t.page.keyboard.press("Space");
    assert.equal((await menuState(t)).open, true);
    await t.page.click("#hashrate");
    assert.deepEqual((await menuState(t)).open, false);
    await t.page.click("#langButton");
    await t.page.click("#langButton");
    assert.deepEqual((await menuState(t)).expanded, "false");
    // Choosing by keyboard switches.
    await t.page.focus("#langButton");
    await t.page.keyboard.press("Enter");
    await t.page.keyboard.press("ArrowDown");
    const reloaded = t.page.waitForEvent("load");
    await t.page.keyboard.press("Enter");
    await reloaded;
    await waitLang(t.page, "zh-CN");
    assert.equal(await t.page.textContent("#langButtonLabel"), "中文");
    await t.close();
});

test("a store that throws counts as the automatic choice", async () => {
    const broken = `for (const name of ["getItem", "setItem", "removeItem"]) Storage.prototype[name] = () => { throw new Error("denied"); };`;
    const t = await openPage(rig, { ui: UI_JSON, locale: "zh-CN", initScript: broken });
    assert.equal(await t.page.evaluate(() => document.documentElement.lang), "zh-CN");
    assert.equal(await t.page.inputValue("#languageSelect"), "auto");
    await t.page.click("#tabSettings");
    // The write fails and the page reloads into the same language.
    const reloaded = t.page.waitForEvent("load");
    await t.page.selectOption("#languageSelect", "en");
    await reloaded;
    await waitLang(t.page, "zh-CN");
    await t.close();
});
