import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { UI_JSON, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const SIX_HOURS = 21_600_000;
const summary = (latest, more = {}) => ({ available: true, required: false, latest, current: "0.1.7", published: "2026-12-01", notes: ["Faster shares.", "Fixes a crash."], notes_zh: ["份额更快。", "修复崩溃。"], ...more });
const NONE = { available: false, required: false, latest: "0.1.7", current: "0.1.7", published: "", notes: [], notes_zh: [] };

const banner = (t) => t.page.evaluate(() => {
    const b = document.getElementById("updateBanner");
    if (!b) return null;
    const q = (c) => b.querySelector(`.${c}`);
    return {
        shown: !b.hidden,
        afterTitleBar: b.previousElementSibling?.matches("header.topbar") === true,
        role: b.getAttribute("role"),
        required: b.classList.contains("required"),
        text: q("update-text").textContent,
        error: q("update-text").classList.contains("error"),
        install: `${q("update-install").textContent}${q("update-install").disabled ? " (disabled)" : ""}`,
        later: !q("update-later").hidden,
        whatsNew: !q("update-whats-new").hidden,
        notes: [...q("update-notes").children].map((li) => li.textContent),
        notesShown: !q("update-notes").hidden,
    };
});
async function check(t, reply) {
    await t.fake((r) => window.__fake.setReply("update_check", r), reply);
    await t.page.clock.fastForward(SIX_HOURS);
    await t.settle();
}

test("the banner's states across checks: available, put aside, required, a newer one, gone", async () => {
    const t = await openPage(rig, { ui: UI_JSON, replies: { update_check: { value: summary("0.1.8") } } });
    assert.deepEqual(await banner(t), {
        shown: true, afterTitleBar: true, role: "status", required: false,
        text: "Zolva Miner 0.1.8 is available. You have 0.1.7.", error: false, install: "Update now",
        later: true, whatsNew: true, notes: ["Faster shares.", "Fixes a crash."], notesShown: false,
    });
    await t.page.click("#updateBanner .update-whats-new");
    assert.equal((await banner(t)).notesShown, true);
    assert.equal(await t.page.getAttribute("#updateBanner .update-whats-new", "aria-expanded"), "true");
    await t.page.click("#updateBanner .update-later");
    assert.equal((await banner(t)).shown, false);
    // The same version stays put aside until it is required; a newer one shows again.
    const steps = [
        [{ value: summary("0.1.8") }, { shown: false }],
        [{ value: summary("0.1.8", { required: true }) }, { shown: true, required: true, later: false, text: "Zolva Miner 0.1.8 is required to keep mining. You have 0.1.7." }],
        [{ value: summary("0.1.9", { notes: [], notes_zh: [] }) }, { shown: true, required: false, later: true, whatsNew: false, notesShown: false, notes: [], text: "Zolva Miner 0.1.9 is available. You have 0.1.7." }],
        [{ error: "could not check for updates: offline" }, { shown: true, text: "Zolva Miner 0.1.9 is available. You have 0.1.7." }],
        [{ value: NONE }, { shown: false }],
    ];
    for (const [reply, want] of steps) {
        await check(t, reply);
        const got = await banner(t);
        for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${JSON.stringify(reply)}: ${k}`);
    }
    await t.close();
});

test("update notes in the page's language; notes are text", async () => {
    const hostile = "<img src=x onerror=window.__pwned=1>";
    const cases = [
        { locale: "zh-CN", reply: summary("0.1.8"), text: "Zolva Miner 0.1.8 已发布。您当前的版本是 0.1.7。", notes: ["份额更快。", "修复崩溃。"], install: "立即更新" },
        { locale: "zh-CN", reply: summary("0.1.8", { notes_zh: [] }), notes: ["Faster shares.", "Fixes a crash."] },
        { locale: "en-US", reply: summary("0.1.8", { notes: [hostile] }), notes: [hostile] },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: UI_JSON, locale: c.locale, replies: { update_check: { value: c.reply } } });
        const got = await banner(t);
        assert.deepEqual(got.notes, c.notes, c.locale);
        if (c.text) assert.equal(got.text, c.text);
        if (c.install) assert.equal(got.install, c.install);
        assert.equal(await t.page.evaluate(() => [document.querySelector("#updateBanner img"), window.__pwned ?? null].join("")), "");
        await t.close();
    }
});

test("install: Updating…, no check meanwhile, then Try again with the error as a sentence", async () => {
    const cases = [
        { required: false, error: "the downloaded update does not match its signature", text: "The downloaded update does not match its signature.", later: true },
        { required: true, error: "check for updates first", text: "Check for updates first.", later: false },
        { required: false, error: "<b>could not save the update: disk full</b>", text: "<b>could not save the update: disk full</b>.", later: true },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: UI_JSON, replies: { update_check: { value: summary("0.1.8", { required: c.required }) }, update_install: { error: c.error } } });
        await t.fake(() => window.__fake.hold("update_install"));
        await t.page.click("#updateBanner .update-install");
        assert.deepEqual(await banner(t).then((b) => [b.install, b.later, b.text, b.error]),
            ["Updating… (disabled)", false, "Downloading and verifying the update. Zolva Miner will restart and carry on where it left off.", false]);
        // A check while the install runs does nothing, nor does a second press.
        const checks = await t.count("update_check");
        await t.page.clock.fastForward(SIX_HOURS);
        await t.settle();
        assert.equal(await t.count("update_check"), checks);
        await t.page.evaluate(() => document.querySelector("#updateBanner .update-install").click());
        await t.fake(() => window.__fake.release("update_install"));
        await t.settle();
        assert.equal(await t.count("update_install"), 1);
        const b = await banner(t);
        assert.deepEqual([b.install, b.later, b.text, b.error, b.shown], ["Try again", c.later, c.text, true, true], c.error);
        assert.equal(await t.page.$("#updateBanner b"), null);
        // The checks run again; a fresh summary clears the error style.
        await check(t, { value: summary("0.1.8", { required: c.required }) });
        assert.equal(await t.count("update_check"), checks + 1);
        assert.deepEqual(await banner(t).then((x) => [x.error, x.later]), [false, c.later]);
        await t.close();
    }
});

test("resume after an update: only with setup done and a wallet", async () => {
    const launch = { after_update: true, resume_mining: true };
    const cases = [
        { name: "resume", settings: { first_run_done: true, wallet: "zlv1wallet" }, launch, starts: true },
        { name: "empty wallet", settings: { first_run_done: true, wallet: "" }, launch, starts: false },
        { name: "setup not done", settings: { first_run_done: false, wallet: "zlv1wallet" }, launch, starts: false },
        { name: "no resume asked", settings: { first_run_done: true, wallet: "zlv1wallet" }, launch: { after_update: true, resume_mining: false }, starts: false },
        { name: "launch state fails", settings: { first_run_done: true, wallet: "zlv1wallet" }, launch: null, starts: false },
    ];
    for (const c of cases) {
        const replies = { update_launch_state: c.launch ? { value: c.launch } : { error: "no" } };
        const t = await openPage(rig, { ui: { version: 1, settings: c.settings }, replies, initScript: "window.__fake.state.phase = 'idle';" });
        const names = await t.names();
        assert.equal(names.includes("daemon_start"), c.starts, c.name);
        if (c.starts) assert.ok(names.indexOf("daemon_start") > names.indexOf("update_launch_state") && names.indexOf("support_info") > names.indexOf("mining_start"), c.name);
        await t.close();
    }
});

const dialog = (t) => t.page.evaluate(() => {
    const o = document.getElementById("whatsNew");
    if (!o) return null;
    const d = o.querySelector(".wizard.whats-new");
    return {
        shown: !o.hidden,
        overlay: o.classList.contains("overlay"),
        heading: d.querySelector("h2").textContent,
        releases: [...d.querySelectorAll("section")].map((s) => s.querySelector("h3").textContent),
        first: d.querySelector("section li")?.textContent,
        focus: document.activeElement === d.querySelector(".wizard-actions button") ? "close" : document.activeElement?.id || document.activeElement?.tagName,
    };
});
const seeded = (seen) => `if (!sessionStorage.getItem("seeded")) { sessionStorage.setItem("seeded", "1"); localStorage.setItem("zolva-miner.seen-version", ${JSON.stringify(seen)}); }`;

test("What's new at start-up: the releases since the seen version, then stored", async () => {
    const cases = [
        { name: "seen 0.1.4", locale: "en-US", initScript: seeded("0.1.4"), releases: ["Zolva Miner 0.1.7", "Zolva Miner 0.1.6", "Zolva Miner 0.1.5"], heading: "What's new" },
        { name: "in Chinese", locale: "zh-CN", initScript: seeded("0.1.6"), releases: ["Zolva Miner 0.1.7"], heading: "更新内容", first: "在“设置”的“功耗与频率”中新增核心频率偏移。开启核心频率限制后，它会降低电压，让显卡在相同频率下功耗更低。" },
        { name: "seen the running version", locale: "en-US", initScript: seeded("0.1.7"), releases: null },
        { name: "fresh installation", locale: "en-US", initScript: "", releases: null },
        { name: "after an update", locale: "en-US", initScript: "", replies: { update_launch_state: { value: { after_update: true, resume_mining: false } } }, releases: ["Zolva Miner 0.1.7"] },
        { name: "setup not finished", locale: "en-US", initScript: seeded("0.1.4"), ui: { version: 1, settings: { first_run_done: false } }, releases: null },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: c.ui ?? UI_JSON, locale: c.locale, initScript: c.initScript, replies: c.replies });
        const d = await dialog(t);
        if (c.releases === null) assert.ok(d === null || !d.shown, c.name);
        else {
            assert.deepEqual([d.shown, d.overlay, d.heading, d.releases, d.focus], [true, true, c.heading ?? "What's new", c.releases, "close"], c.name);
            if (c.first) assert.equal(d.first, c.first, c.name);
        }
        assert.equal(await t.page.evaluate(() => localStorage.getItem("zolva-miner.seen-version")), "0.1.7", c.name);
        await t.close();
    }
});

test("What's new from the App panel: every release, focus kept and given back", async () => {
    const t = await openPage(rig, { ui: UI_JSON });
    await t.page.click("#tabSettings");
    const ways = [
        ["Escape", () => t.page.keyboard.press("Escape")],
        ["overlay", () => t.page.mouse.click(5, 710)],
        ["Close", () => t.page.click("#whatsNew .wizard-actions button")],
    ];
    for (const [name, close] of ways) {
        await t.page.click("#whatsNewBtn");
        const d = await dialog(t);
        assert.equal(d.releases.length, 8, name);
        assert.equal(d.focus, "close", name);
        assert.equal(await t.page.$eval("#whatsNew .whats-new-body", (b) => b.scrollTop), 0, name);
        // A click inside the dialog keeps it open.
        await t.page.click("#whatsNew .wizard-actions", { position: { x: 4, y: 4 } });
        assert.equal((await dialog(t)).shown, true, name);
        await t.page.focus("#whatsNew .wizard-actions button");
        // Scrolled down now: the next opening starts at the top again.
        await t.page.$eval("#whatsNew .whats-new-body", (b) => { b.scrollTop = b.scrollHeight; });
        await close();
        const after = await dialog(t);
        assert.deepEqual([after.shown, after.focus], [false, "whatsNewBtn"], name);
    }
    await t.close();
});
