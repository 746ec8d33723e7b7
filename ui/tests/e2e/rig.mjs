// The browser rig: the built page from a loopback server that sends the program's CSP, Debian's
// chromium driven by playwright-core, a fixed clock and time zone, and the shell's own bridge
// over a fake transport.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const UI = join(here, "..", "..");
const DIST = process.env.ZLV_UI_DIST || join(UI, "dist");
// The program's content security policy, read from the source it is compiled from.
const RECORD_SOURCE = join(UI, "..", "app", "shell", "app_record.hpp");
const policy = /SECURITY_POLICY =([\s\S]*?");$/m.exec(readFileSync(RECORD_SOURCE, "utf8"));
if (!policy) throw new Error(`${RECORD_SOURCE}: no SECURITY_POLICY found`);
export const CSP = [...policy[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join("");
export const CONTRACT = JSON.parse(readFileSync(join(UI, "ipc-contract.json"), "utf8"));
const FAKE = readFileSync(join(here, "fake_shell.js"), "utf8");
// The shell's own document-start script, as the program injects it (console copying off).
const SHELL_SOURCE = join(UI, "..", "app", "shell", "bridge_script.cpp");
const shellScript = /R"js\(([\s\S]*?)\)js"/.exec(readFileSync(SHELL_SOURCE, "utf8"));
if (!shellScript || !shellScript[1].includes("__COPY_CONSOLE__")) throw new Error(`${SHELL_SOURCE}: no bridge script found`);
export const BRIDGE = shellScript[1].replace("__COPY_CONSOLE__", "false");
const fixture = (name) => readFileSync(join(UI, "tests", "fixtures", name), "utf8");
export const FIXTURES = {
    state: JSON.parse(fixture("state.json")),
    devices: JSON.parse(fixture("devices.json")),
    logs: JSON.parse(fixture("logs.json")),
    events: JSON.parse(fixture("events.json")),
    metrics: fixture("metrics.txt"),
    telemetry: JSON.parse(fixture("telemetry.json")),
    power: JSON.parse(fixture("power.json")),
    tune: JSON.parse(fixture("tune.json")),
};
// The wallet, seed and pool address cases the pool's own tests check against.
export const ADDRESS_VECTORS = JSON.parse(readFileSync(join(UI, "..", "pool", "tests", "address_vectors.json"), "utf8"));
// A finished setup with a wallet: the page opens on the dashboard.
export const UI_JSON = { version: 1, selected_device: null, window: null, settings: { first_run_done: true, wallet: "zlv1wallet", stats_interval_ms: 2000 } };
export const T0 = Date.UTC(2026, 11, 19, 9, 0, 0);

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

// dist/ at the root; the sources under /src/ so a test can import a page module into the page.
export function startServer() {
    const server = createServer((req, res) => {
        const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
        const rel = path === "/" ? "/index.html" : path;
        const file = rel.startsWith("/src/") ? join(UI, normalize(rel)) : join(DIST, normalize(rel));
        let body;
        try {
            body = readFileSync(file);
        } catch {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": CSP, "Cache-Control": "no-store" });
        res.end(body);
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` })));
}

export async function launch() {
    const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    return chromium.launch({ executablePath: process.env.ZLV_CHROMIUM || "/usr/bin/chromium", args, headless: true });
}

// One page under test. Every run fails on a page error or a CSP violation (checked by `close`).
export async function openPage(rig, opts = {}) {
    const context = await rig.browser.newContext({
        timezoneId: "UTC",
        locale: opts.locale ?? "en-US",
        viewport: opts.viewport ?? { width: 1080, height: 720 },
        deviceScaleFactor: opts.scale ?? 1,
    });
    const config = {
        contract: CONTRACT,
        fixtures: FIXTURES,
        ui: opts.ui,
        replies: opts.replies,
        external: opts.external,
        noBridge: opts.noBridge,
    };
    const bridge = opts.noBridge ? "" : BRIDGE;
    await context.addInitScript({ content: `${FAKE}\ninstallFakeShell(${JSON.stringify(config)});\n${bridge}\n${opts.initScript ?? ""}` });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
    page.on("console", (m) => {
        if (/Content Security Policy|Refused to/.test(m.text())) problems.push(`csp: ${m.text()}`);
    });
    // A paused clock: page time moves only inside runFor and fastForward, so every timer fires
    // there and a timer that throws fails the call that ran it.
    await page.clock.install({ time: opts.time ?? T0 });
    await page.clock.pauseAt((opts.time ?? T0) + 1000);
    await page.goto(rig.url + (opts.query ?? ""));
    await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
    const t = {
        page,
        context,
        problems,
        calls: () => page.evaluate(() => window.__fake.calls.map((c) => ({ name: c.name, args: c.args, t: c.t }))),
        names: async () => (await t.calls()).map((c) => c.name),
        count: (name) => page.evaluate((n) => window.__fake.count(n), name),
        fake: (fn, arg) => page.evaluate(fn, arg),
        settle: async () => {
            for (let i = 0; i < 5; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
            await page.clock.runFor(0);
        },
        async close() {
            const { csp, contract } = await page.evaluate(() => ({ csp: window.__fake?.csp ?? [], contract: window.__fake?.contractErrors ?? [] }))
                .catch(() => ({ csp: [], contract: [] }));
            await context.close();
            assert.deepEqual([...problems, ...csp.map((c) => `csp: ${c}`)], [], "the page raised errors or CSP violations");
            if (!opts.expectContractErrors) assert.deepEqual(contract, [], "the page made calls the dispatcher would reject");
        },
    };
    await t.settle();
    return t;
}

// The notifications shown, as "kind|text", the warnings' own row left out.
export const notes = (t) => t.page.$$eval(".notification:not(.closing):not([data-id^='warning-'])", (ns) => ns.map((n) => `${n.dataset.kind}|${n.querySelector(".notification-body").textContent}`));

// The patches the page handed to ui_save, in order.
export const saves = async (t) => (await t.calls()).filter((c) => c.name === "ui_save").map((c) => c.args.patch);

export async function startRig() {
    const { server, url } = await startServer();
    const browser = await launch();
    return { server, url, browser, async stop() { await browser.close(); server.close(); } };
}
