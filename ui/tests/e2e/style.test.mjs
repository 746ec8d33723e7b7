// The style sheet by computed style and boxes in the built page: theme variables, hidden
// elements, panel windows, window widths, reduced motion, the reveal without the script, and
// the layers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ADDRESS_VECTORS, openPage, startRig } from "./rig.mjs";

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.stop(); });

const DONE = { version: 1, selected_device: null, window: null, settings: { first_run_done: true, wallet: "w" } };
const FRESH = { version: 1, selected_device: null, window: null, settings: {} };
const IDLE = "window.__fake.state.phase = 'idle'; window.__fake.state.pool.connected = false;";
const NO_GPU = { api_devices: { value: { schema_version: 1, catalog_status: "unavailable", reason: "no-runtime", detail: "the device catalog has not been published by the runtime", devices: [] } } };
const UPDATE = { available: true, required: true, latest: "0.1.8", current: "0.1.7", notes: ["Faster start."], notes_zh: [] };
const WALLET = ADDRESS_VECTORS.wallet[0].input;

const style = (t, selector, props) => t.page.$eval(selector, (el, ps) => {
    const cs = getComputedStyle(el);
    return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p).trim()]));
}, props);
const box = (t, selector) => t.page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
});
const columns = (t, selector) => t.page.$eval(selector, (el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);

test("theme variables on the root, dark only", async () => {
    const vars = {
        "--bg": "#0d0a12", "--bg-raised": "#1a1222", "--bg-panel": "#140f1c", "--line": "#3a2b45",
        "--text": "#efe3c4", "--subtle": "#ad9c7c", "--accent": "#7dffe7", "--accent-strong": "#19f0c8",
        "--danger": "#ff6b7f", "--warn": "#ffb35c", "--gold": "#c9a24a", "--gold-dim": "#6b5224",
        "--gold-light": "#f5d68a", "--neon": "#ff3fd1", "--plum": "#2a1838",
        "--rune-font": "\"Palatino Linotype\", \"Book Antiqua\", Palatino, Georgia, serif",
        "--radius": "8px", "--live-sweep": "rgba(255,63,209,.16)",
    };
    const t = await openPage(rig, { ui: DONE });
    for (const scheme of ["dark", "light"]) {
        await t.page.emulateMedia({ colorScheme: scheme });
        const got = await style(t, ":root", [...Object.keys(vars), "color-scheme"]);
        assert.deepEqual(got, { ...vars, "color-scheme": "dark" }, scheme);
        const body = await style(t, "body", ["background-color", "color"]);
        assert.deepEqual(body, { "background-color": "rgb(13, 10, 18)", color: "rgb(239, 227, 196)" }, scheme);
    }
    await t.close();
});

// Every rule of the sheet that gives an element a display, as it applies in that window: each
// element it matches must vanish once it carries the hidden attribute.
async function displayRulesBeatenByHidden(t) {
    return t.page.evaluate(() => {
        const rules = [];
        const walk = (list) => {
            for (const r of list) {
                if (r instanceof CSSMediaRule) {
                    if (matchMedia(r.conditionText).matches) walk(r.cssRules);
                } else if (r instanceof CSSSupportsRule) {
                    if (CSS.supports(r.conditionText)) walk(r.cssRules);
                } else if (r instanceof CSSStyleRule && r.style.display && r.style.display !== "none" && !r.selectorText.includes("::")) {
                    rules.push(r.selectorText);
                }
            }
        };
        for (const sheet of document.styleSheets) walk(sheet.cssRules);
        const failures = [];
        let checked = 0;
        for (const selector of rules) {
            for (const el of document.querySelectorAll(selector)) {
                const was = el.hasAttribute("hidden");
                el.setAttribute("hidden", "");
                const shown = getComputedStyle(el).display;
                if (!was) el.removeAttribute("hidden");
                checked += 1;
                if (shown !== "none") failures.push(`${selector}: ${shown}`);
            }
        }
        return { rules: rules.length, checked, failures };
    });
}

test("the hidden attribute wins over every display rule", async () => {
    const cases = [
        { name: "main window", opts: { ui: DONE } },
        { name: "narrow main window", opts: { ui: DONE, viewport: { width: 560, height: 720 } } },
        { name: "panel window", opts: { ui: DONE, query: "?panel=gpus" } },
        { name: "wizard", opts: { ui: FRESH, initScript: IDLE } },
        { name: "update banner and What's new", opts: { ui: DONE, replies: { update_check: { value: UPDATE } } }, whatsNew: true },
    ];
    for (const c of cases) {
        const t = await openPage(rig, c.opts);
        if (c.whatsNew) {
            await t.page.$eval(".update-whats-new", (b) => b.click());
            await t.page.$eval("#whatsNewBtn", (b) => b.click());
            assert.equal(await t.page.isVisible(".whats-new"), true);
        }
        // Every view once, so the views' own elements (power cards, maps) exist.
        for (const tab of ["#tabLive", "#tabSettings", "#tabLogs"]) await t.page.$eval(tab, (b) => b.click());
        await t.page.clock.runFor(3000);
        const r = await displayRulesBeatenByHidden(t);
        assert.deepEqual(r.failures, [], c.name);
        assert.ok(r.rules > 40 && r.checked > 100, `${c.name}: ${r.rules} rules over ${r.checked} elements`);
        await t.close();
    }
});

test("a panel window keeps only the panel and the minimize and close buttons", async () => {
    const parts = [".tabs", ".brand", ".badges", ".lang-switch", "#winMaximize", ".popout-btn", "#winMinimize", "#winClose"];
    const cases = [
        { query: "", width: 1080, shown: [true, true, true, true, true, true, true, true] },
        { query: "?panel=gpus", width: 1080, shown: [false, false, false, false, false, false, true, true] },
        { query: "?panel=gpus", width: 560, shown: [false, false, false, false, false, false, true, true] },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: DONE, query: c.query, viewport: { width: c.width, height: 600 } });
        const shown = await t.page.evaluate((sel) => sel.map((s) => [...document.querySelectorAll(s)].some((el) => el.getClientRects().length > 0)), parts);
        const label = `${c.query || "main"} at ${c.width} px`;
        assert.deepEqual(Object.fromEntries(parts.map((p, i) => [p, shown[i]])), Object.fromEntries(parts.map((p, i) => [p, c.shown[i]])), label);
        if (c.query) {
            const bar = await box(t, ".topbar");
            const close = await box(t, "#winClose");
            assert.deepEqual([close.width, close.height], [30, 24], label);
            assert.ok(bar.height < 36, `${label}: slim title bar: ${bar.height}`);
            assert.ok(bar.right - close.right <= 14, `${label}: window buttons on the right`);
            const panel = await box(t, '[data-panel="gpus"]');
            const content = await box(t, "main");
            const gaps = [panel.left - content.left, content.right - panel.right];
            assert.ok(gaps.every((g) => g >= 10 && g <= 14), `${label}: panel across the window: ${gaps}`);
        }
        await t.close();
    }
});

test("window widths", async () => {
    // stats: the dashboard's strip; pipeline and steps: the mining view; settings: the payout panel
    // beside (7 of 12) or above the side column; maps: the side cards beside or under the map.
    const cases = [
        { width: 1280, stats: 7, pad: "32px", settings: "beside", pipeline: 6, steps: 4, maps: "beside", panelPad: "24px", speed: "56px", pair: "row" },
        { width: 1100, stats: 3, pad: "32px", settings: "beside", pipeline: 6, steps: 4, maps: "beside", panelPad: "24px", speed: "56px", pair: "row" },
        { width: 901, stats: 3, pad: "32px", settings: "beside", pipeline: 6, steps: 4, maps: "beside", panelPad: "24px", speed: "56px", pair: "row" },
        { width: 900, stats: 3, pad: "22px", settings: "above", pipeline: 3, steps: 2, maps: "beside", panelPad: "24px", speed: "56px", pair: "row" },
        { width: 821, stats: 3, pad: "22px", settings: "above", pipeline: 3, steps: 2, maps: "beside", panelPad: "24px", speed: "56px", pair: "row" },
        { width: 820, stats: 3, pad: "22px", settings: "above", pipeline: 3, steps: 2, maps: "under", panelPad: "24px", speed: "56px", pair: "row" },
        { width: 561, stats: 3, pad: "22px", settings: "above", pipeline: 3, steps: 2, maps: "under", panelPad: "24px", speed: "56px", pair: "row" },
        { width: 560, stats: 2, pad: "22px", settings: "above", pipeline: 3, steps: 2, maps: "under", panelPad: "20px", speed: "44px", sparks: "one", pair: "column" },
    ];
    const t = await openPage(rig, { ui: DONE });
    for (const c of cases) {
        await t.page.setViewportSize({ width: c.width, height: 800 });
        await t.page.click("#tabDashboard");
        const pads = await Promise.all([".topbar", ".tabs", ".content"].map((s) => style(t, s, ["padding-left"]).then((p) => p["padding-left"])));
        const dash = {
            stats: await columns(t, ".stats"),
            pad: [...new Set(pads)].join(" "),
            panelPad: (await style(t, ".panel", ["padding-left"]))["padding-left"],
            speed: (await style(t, ".speed-value", ["font-size"]))["font-size"],
            ...("sparks" in c ? { sparks: (await columns(t, ".sparklines")) === 1 ? "one" : "many" } : {}),
        };
        await t.page.click("#tabLive");
        await t.page.clock.runFor(2000);
        const map = await box(t, ".live-map-canvas");
        const side = await box(t, ".live-map-side");
        const live = {
            pipeline: await columns(t, ".live-pipeline"),
            steps: await columns(t, ".live-steps"),
            maps: side.top >= map.bottom ? "under" : side.left >= map.right ? "beside" : "overlapping",
        };
        await t.page.click("#tabSettings");
        const pool = await box(t, ".settings-pool");
        const sideCol = await box(t, ".settings-side");
        const content = await box(t, "#view-settings");
        const pair = await t.page.$eval(".settings-app .field-pair", (el) => {
            const [a, b] = [...el.children].map((c) => c.getBoundingClientRect());
            return b.top >= a.bottom ? "column" : "row";
        });
        let settings = "overlapping";
        if (sideCol.top >= pool.bottom && Math.abs(pool.width - content.width) < 1) settings = "above";
        else if (sideCol.left > pool.right && Math.abs(pool.width - ((content.width - 11 * 22) * 7 / 12 + 6 * 22)) < 1) settings = "beside";
        const got = { width: c.width, ...dash, ...live, settings, pair };
        const want = { ...c };
        assert.deepEqual(got, Object.fromEntries(Object.keys(got).map((k) => [k, want[k]])), `at ${c.width} px`);
    }
    await t.close();
});

test("reduced motion switches animations and transitions off", async () => {
    const cases = [
        { motion: "no-preference", animation: "zlv-slide-in", transition: "0.18s, 0.18s" },
        { motion: "reduce", animation: "none", transition: "0s" },
    ];
    const t = await openPage(rig, { ui: DONE });
    for (const c of cases) {
        await t.page.emulateMedia({ reducedMotion: c.motion });
        const got = await t.page.evaluate(() => {
            const n = document.createElement("div");
            n.className = "notification";
            document.getElementById("notifications").append(n);
            const cs = getComputedStyle(n);
            const b = getComputedStyle(document.getElementById("startBtn"));
            const out = { animation: cs.animationName, transition: cs.transitionDuration, button: b.transitionDuration.split(", ")[0] };
            n.remove();
            return out;
        });
        assert.deepEqual(got, { animation: c.animation, transition: c.transition, button: c.motion === "reduce" ? "0s" : "0.15s" }, c.motion);
    }
    await t.close();
});

test("the body shows once the page is ready, or after 2 s without the script", async () => {
    const cases = [
        { name: "ready", script: true, motion: "no-preference" },
        { name: "no script", script: false, motion: "no-preference" },
        { name: "no script, reduced motion", script: false, motion: "reduce" },
    ];
    for (const c of cases) {
        const context = await rig.browser.newContext({ viewport: { width: 1080, height: 720 }, reducedMotion: c.motion });
        if (!c.script) await context.route(/\.js$/, (r) => r.abort());
        const page = await context.newPage();
        const loaded = Date.now();
        await page.goto(rig.url);
        const opacity = () => page.evaluate(() => ({ ready: document.documentElement.classList.contains("ready"), opacity: getComputedStyle(document.body).opacity }));
        if (c.script) {
            await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
            assert.deepEqual(await opacity(), { ready: true, opacity: "1" }, c.name);
        } else {
            const early = await opacity();
            if (Date.now() - loaded < 1500) assert.deepEqual(early, { ready: false, opacity: "0" }, `${c.name}: hidden at first`);
            await page.waitForTimeout(Math.max(0, loaded + 2400 - Date.now()));
            assert.deepEqual(await opacity(), { ready: false, opacity: "1" }, `${c.name}: shown after 2 s`);
        }
        await context.close();
    }
});

// Which layer shows at a point; the tooltip is made hit-testable for the probe only.
function layerAt(t, x, y, tip = [0, 0]) {
    return t.page.evaluate(({ x, y, tip }) => {
        const el = document.querySelector("body > .tooltip:not(.live-tip)");
        el.textContent = "a tip of some length";
        el.hidden = false;
        Object.assign(el.style, { left: `${tip[0]}px`, top: `${tip[1]}px`, pointerEvents: "auto" });
        const hit = document.elementFromPoint(x, y);
        el.style.pointerEvents = "";
        for (const [name, sel] of [["menu", "#langMenu"], ["notification", "#notifications"], ["tooltip", "body > .tooltip:not(.live-tip)"], ["dialog", ".wizard"], ["overlay", "#firstRun"], ["topbar", ".topbar"]]) {
            if (hit?.closest(sel)) return name;
        }
        return hit?.tagName ?? null;
    }, { x, y, tip });
}

test("layers: top bar, overlay, tooltip, notifications, language menu", async () => {
    const layers = [["topbar", ".topbar"], ["overlay", "#firstRun"], ["tooltip", "body > .tooltip:not(.live-tip)"], ["notifications", "#notifications"], ["menu", "#langMenu"]];
    const cases = [
        { dialog: false, z: { topbar: "10", overlay: "100", tooltip: "200", notifications: "300", menu: "400" } },
        // the frameless window's title bar stays usable over a dialog, under tips and notifications
        { dialog: true, z: { topbar: "150", overlay: "100", tooltip: "200", notifications: "300", menu: "400" } },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: DONE });
        await t.page.click("#langButton");
        await t.page.evaluate((open) => {
            document.getElementById("firstRun").hidden = !open;
            const n = document.createElement("div");
            n.className = "notification";
            n.textContent = "note";
            document.getElementById("notifications").append(n);
        }, c.dialog);
        const z = {};
        for (const [name, sel] of layers) z[name] = (await style(t, sel, ["z-index"]))["z-index"];
        assert.deepEqual(z, c.z, `dialog ${c.dialog}`);
        assert.equal((await style(t, "body > .tooltip:not(.live-tip)", ["pointer-events"]))["pointer-events"], "none");
        const note = await box(t, "#notifications .notification");
        const lang = await box(t, "#langButton");
        assert.equal(await layerAt(t, note.left + 10, note.top + 10, [note.left, note.top]), "notification", "a notification over a tooltip");
        assert.equal(await layerAt(t, lang.left + 5, lang.top + 5), "topbar", "the title bar");
        if (c.dialog) {
            const dialog = await box(t, "#firstRun .wizard");
            assert.equal(await layerAt(t, dialog.left + 30, dialog.top + 30, [dialog.left + 20, dialog.top + 20]), "tooltip", "a tooltip over a dialog");
            assert.equal(await layerAt(t, dialog.left + 30, dialog.top + 30), "dialog", "the dialog over the page");
            assert.equal(await layerAt(t, 5, dialog.bottom + 5), "overlay", "the overlay over the page");
        }
        // the open menu over everything, a dialog and a tooltip under it included
        const item = await box(t, '#langMenu [role="menuitemradio"]');
        assert.equal(await layerAt(t, item.left + 10, item.bottom - 5, [item.left, item.top]), "menu", `the open menu, dialog ${c.dialog}`);
        await t.close();
    }
});

test("the language menu opens under its button, right-aligned, and inside the window", async () => {
    for (const width of [1280, 1080, 561, 560, 420]) {
        const t = await openPage(rig, { ui: DONE, viewport: { width, height: 600 } });
        await t.page.click("#langButton");
        const lang = await box(t, "#langButton");
        const menu = await box(t, "#langMenu");
        const w = await t.page.evaluate(() => document.documentElement.clientWidth);
        assert.ok(menu.top >= lang.bottom && menu.top - lang.bottom < 12, `${width} px: under the button`);
        assert.ok(menu.left >= 0 && menu.right <= w && menu.width >= 170, `${width} px: inside the window`);
        if (lang.right >= menu.width) assert.ok(Math.abs(menu.right - lang.right) < 1, `${width} px: right-aligned`);
        await t.close();
    }
});

test("a sticky notification leaves the wizard's buttons free", async () => {
    const cases = [
        { step: 1, width: 1080 },
        { step: 2, width: 1080 },
        { step: 2, width: 1280 },
        { step: 1, width: 560 },
        { step: 2, width: 560 },
        { step: 2, width: 800 },
    ];
    for (const c of cases) {
        const t = await openPage(rig, { ui: FRESH, initScript: IDLE, replies: NO_GPU, viewport: { width: c.width, height: 720 } });
        assert.equal(await t.page.isVisible('.notification[data-id="warning-unsupported-gpu"]'), true);
        if (c.step === 2) {
            await t.page.fill("#wizardWallet", WALLET);
            await t.page.click("#wizardNext");
        }
        // Each button of the footer: in sight inside the dialog, and under no notification.
        const covered = await t.page.evaluate(() => {
            const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
            const inside = (a, b) => a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom;
            const dialog = document.querySelector("#firstRun .wizard").getBoundingClientRect();
            const notes = [...document.querySelectorAll(".notification")].map((n) => n.getBoundingClientRect());
            return [...document.querySelectorAll(".wizard-actions button")].filter((b) => !b.hidden).filter((b) => {
                const r = b.getBoundingClientRect();
                return !inside(r, dialog) || notes.some((n) => hit(r, n));
            }).map((b) => b.textContent);
        });
        assert.deepEqual(covered, [], `step ${c.step} at ${c.width} px`);
        const dialog = await box(t, "#firstRun .wizard");
        assert.equal(dialog.width, Math.min(560, (await box(t, "#firstRun")).width));
        await t.close();
    }
});

test("a dialog stands below the title bar, which stays above it, and inside the window", async () => {
    for (const width of [1280, 1080, 700, 561, 560, 420]) {
        const t = await openPage(rig, { ui: FRESH, initScript: IDLE, viewport: { width, height: 600 } });
        await t.page.fill("#wizardWallet", WALLET);
        await t.page.click("#wizardNext");
        const bar = await box(t, ".topbar");
        const dialog = await box(t, "#firstRun .wizard");
        const h = await t.page.evaluate(() => innerHeight);
        assert.ok(dialog.top >= bar.bottom && dialog.bottom <= h, `${width} px: dialog ${dialog.top}..${dialog.bottom} under a bar ending at ${bar.bottom}`);
        await t.close();
    }
});

test("the update banner: its line by kind, the error text, the install button", async () => {
    const cases = [
        { required: false, fail: false, line: "rgb(125, 255, 231)", text: "rgb(239, 227, 196)" },
        { required: true, fail: false, line: "rgb(255, 179, 92)", text: "rgb(239, 227, 196)" },
        { required: true, fail: true, line: "rgb(255, 179, 92)", text: "rgb(255, 107, 127)" },
    ];
    for (const c of cases) {
        const replies = { update_check: { value: { ...UPDATE, required: c.required } }, update_install: { error: "the downloaded update does not match its signature" } };
        const t = await openPage(rig, { ui: DONE, replies });
        // no colour transitions after the pointer leaves: computed colours are final at once
        await t.page.emulateMedia({ reducedMotion: "reduce" });
        if (c.fail) {
            await t.page.click(".update-install");
            await t.settle();
            await t.page.mouse.move(5, 500);
        }
        const bar = await box(t, ".topbar");
        const banner = await box(t, ".update-banner");
        assert.ok(Math.abs(banner.top - bar.bottom) < 1, "right under the title bar");
        assert.equal((await style(t, ".update-banner", ["border-bottom-color"]))["border-bottom-color"], c.line);
        assert.equal((await style(t, ".update-text", ["color"])).color, c.text);
        const install = await style(t, ".update-install", ["background-color", "color"]);
        assert.deepEqual(install, { "background-color": "rgb(125, 255, 231)", color: "rgb(6, 35, 31)" });
        if (c.fail) {
            // while an install runs: disabled as every button is, with a progress cursor
            await t.page.$eval(".update-install", (b) => { b.disabled = true; });
            assert.deepEqual(await style(t, ".update-install", ["cursor", "opacity", "filter"]), { cursor: "progress", opacity: "0.6", filter: "saturate(0.2)" });
        }
        await t.close();
    }
});

test("elements with a tooltip show the help cursor, and labels carrying one a dotted line", async () => {
    const t = await openPage(rig, { ui: DONE });
    const cases = [
        { sel: "#speedLabel", line: "dotted" },
        { sel: "#deviceTable th span[data-tip]", line: "dotted" },
        { sel: "#tabLogs", line: "none", tip: true },
    ];
    for (const c of cases) {
        if (c.tip) await t.page.$eval(c.sel, (el) => { el.dataset.tip = "a tip"; });
        const got = await style(t, c.sel, ["cursor", "text-decoration-style", "text-decoration-line"]);
        assert.equal(got.cursor, "help", c.sel);
        if (c.line === "dotted") assert.deepEqual([got["text-decoration-line"], got["text-decoration-style"]], ["underline", "dotted"], c.sel);
    }
    await t.close();
});

test("fields and lists: the page's own ground, frame and height, no toolkit look", async () => {
    const t = await openPage(rig, { ui: DONE });
    await t.page.$eval("#tabSettings", (b) => b.click());
    const cases = [
        { sel: "#wallet", list: false }, { sel: "#statsInterval", list: false },
        { sel: "#poolPreset", list: true }, { sel: "#languageSelect", list: true },
    ];
    const want = { "background-color": "rgb(15, 10, 22)", "border-top-color": "rgb(107, 82, 36)", "border-top-left-radius": "2px", "font-size": "14px" };
    for (const c of cases) {
        const got = await style(t, c.sel, ["appearance", ...Object.keys(want)]);
        const { appearance, ...look } = got;
        assert.deepEqual(look, want, c.sel);
        if (c.list) assert.equal(appearance, "none", `${c.sel}: drawn by the page`);
        assert.ok((await box(t, c.sel)).height >= 44, `${c.sel}: at least 44 px high`);
    }
    await t.close();
});

test("focused fields, lists, buttons and summaries show the neon outline", async () => {
    const cases = [
        { tab: "#tabSettings", targets: ["#wallet", "#poolPreset", "#statsInterval", "#saveSettings", ".advanced summary"] },
        { tab: "#tabLogs", targets: ["#logSearch", "#copyLogsBtn"] },
    ];
    const t = await openPage(rig, { ui: DONE });
    for (const c of cases) {
        await t.page.$eval(c.tab, (b) => b.click());
        for (const sel of c.targets) {
            // reached by the keyboard, as focus outlines are meant for
            await t.page.focus(sel);
            await t.page.keyboard.press("Shift+Tab");
            await t.page.keyboard.press("Tab");
            const got = await style(t, sel, ["outline-style", "outline-width", "outline-color", "outline-offset"]);
            assert.deepEqual(got, { "outline-style": "solid", "outline-width": "2px", "outline-color": "rgb(255, 63, 209)", "outline-offset": "2px" }, sel);
        }
    }
    await t.close();
});
