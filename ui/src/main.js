// The page: its frame, start-up sequence, polls and timers. Logic that needs no DOM lives in the
// modules it imports; this file wires it to the document, the storage and the shell.
import { currentWindow, errorText, invokeCommand, shellObject } from "./bridge.js";
import { applyEvents, advanceClock, eventPeriod, feedAfterReply, newLiveFeed, newMiningClock, parseMetrics, statePeriod } from "./feed.js";
import { formatDuration, formatSpeed, toNumber } from "./format.js";
import { SERIES, loadHistory as readHistory, newHistory, sampleHistory, saveHistory as writeHistory } from "./history.js";
import { hooks } from "./hooks.js";
import { LANGUAGE_KEY, RETURN_VIEW_KEY, makeTranslate, normaliseKey, readStoredChoice, resolveLanguage } from "./i18n.js";
import { closeNotification, createNotifier } from "./notify.js";
import { installPowerView } from "./power_view.js";
import { buildDefaultSettings, buildHashUnits, buildPoolPresets, buildPoolServers, buildTargetModes, normaliseSettings } from "./settings.js";
import { installSelectionKeeper, installTooltips } from "./selection.js";
import { startMining, stopMining } from "./dashboard/flows.js";
import { buildDashboardModel } from "./dashboard/model.js";
import { drawCharts, renderDashboard, renderPhase, setChartRange, setupCharts, showWarnings, writeConnectionLine } from "./dashboard/view.js";
import { installSettingsView } from "./settings/view.js";
import { installWizard } from "./wizard/view.js";
import { checkForUpdate as checkUpdateOnce, installUpdatesView } from "./updates_view.js";
import { installTuneView } from "./tune_view.js";
import { createMiningView } from "./live/view.js";
import { renderLogView, setupLogControls } from "./logs/view.js";

const doc = document;
const $ = (id) => doc.getElementById(id);

// 1. The language first: the tables below are built in it.
// An empty list of preferred languages falls back to the one the browser names.
const systemLanguages = navigator.languages?.length ? navigator.languages : [navigator.language];
export const currentLanguage = resolveLanguage(readStoredChoice(safeStorage("localStorage")), systemLanguages);
doc.documentElement.lang = currentLanguage === "zh" ? "zh-CN" : "en";
export const translate = makeTranslate(currentLanguage);
export const POOL_PRESETS = buildPoolPresets(translate);
export const POOL_SERVERS = buildPoolServers(POOL_PRESETS, translate);
export const HASH_UNITS = buildHashUnits(translate);
export const TARGET_MODES = buildTargetModes(translate, POOL_PRESETS);
export const DEFAULT_SETTINGS = buildDefaultSettings(POOL_SERVERS);
// The Settings list's choices; the title-bar menu has fixed bilingual labels (MENU_LANGUAGES).
export const LANGUAGES = [
    { id: "auto", label: translate("Automatic (match Windows)") },
    { id: "en", label: "English" },
    { id: "zh", label: "简体中文" },
];

function safeStorage(name) {
    try {
        return globalThis[name] ?? null;
    } catch {
        return null;
    }
}

const params = new URLSearchParams(location.search);
const panelParam = params.get("panel");
const isPanelWindow = panelParam !== null && panelParam !== "";
const isMainWindow = !isPanelWindow;
export const notify = createNotifier(doc, translate);
installPowerView(hooks, { doc, translate, notify });

export const page = {
    state: null,
    catalog: null,
    telemetry: null,
    metrics: null,
    logs: [],
    clock: newMiningClock(),
    dashboard: null,
    pausedGpus: new Set(),
    chartRange: "5m",
    history: newHistory(),
    settings: { ...DEFAULT_SETTINGS },
    selectedDevice: null,
    controlUrl: "",
    devFeeWallet: "",
    view: "dashboard",
    wizardStep: 1,
    wizardDraft: { wallet: "", worker: "default", device: null },
    timers: [],
    inFlight: {},
    live: newLiveFeed(),
    eventTimer: null,
    dismissedWarnings: new Map(),
    gpuPower: { state: null, profile: hooks.normalisePowerProfile(undefined), busy: false },
    gpuTune: null,
    gpuTuneTimer: null,
};
installTuneView(hooks, { doc, translate, notify });

// What the views and flows share: the document, the page state, commands, notifications, the
// later views' hooks and the polls. Views of their own take it as their first argument.
export const pageContext = {
    doc,
    page,
    translate,
    notify,
    closeNotification,
    invoke: invokeCommand,
    hooks,
    poolServers: POOL_SERVERS,
    defaultPoolUrl: DEFAULT_SETTINGS.pool_url,
    now: () => Date.now(),
    renderPhase: (state) => renderPhase(pageContext, state),
    pollState: () => pollState(),
    // The Settings view and the wizard.
    poolPresets: POOL_PRESETS,
    hashUnits: HASH_UNITS,
    targetModes: TARGET_MODES,
    normalise: (document) => normaliseSettings(document, POOL_SERVERS, HASH_UNITS),
    // A save restarts the polls only once start-up began them: a start-up that stopped early
    // runs no timer at all.
    restartTimers: () => {
        if (started) restartTimers();
    },
    redraw: () => {
        refreshDashboard(false);
        drawCharts(pageContext);
    },
    startMining: (c) => startMining(c),
    // The update banner and the release notes.
    language: currentLanguage,
    localStore: () => safeStorage("localStorage"),
};
const ctx = pageContext;
installSettingsView(ctx);
installWizard(ctx);
installUpdatesView(ctx);

// The mining view and the logs view fill their seams.
hooks.MiningView = () => createMiningView(ctx);
hooks.renderLogView = () => renderLogView(ctx);

export function setText(id, value, placeholder = "N/A") {
    const el = $(id);
    if (!el) return;
    el.textContent = value === null || value === undefined || value === "" ? placeholder : String(value);
}

// 2. The update check: main window with the bridge, address without any "panel" parameter.
export const checkForUpdate = () => checkUpdateOnce(ctx);
if (!params.has("panel") && shellObject()) {
    checkForUpdate();
    setInterval(checkForUpdate, 21_600_000);
}

// 3.
const miningView = hooks.MiningView();

// Polls. A guarded poll never overlaps itself; a tick that finds it busy is lost.
function guarded(name, body) {
    return async () => {
        if (page.inFlight[name]) return;
        page.inFlight[name] = true;
        try {
            await body();
        } finally {
            page.inFlight[name] = false;
        }
    };
}

function setConnectionError(text, title) {
    const line = $("connection");
    if (!line) return;
    line.textContent = text;
    line.classList.add("error");
    if (title === undefined) line.removeAttribute("title");
    else line.title = title;
}

export const pollState = guarded("state", async () => {
    let reply;
    try {
        reply = await invokeCommand("api_state");
    } catch (e) {
        setConnectionError(translate("The miner's status service isn't answering. Close and reopen Zolva Miner. If that doesn't help, an older copy may still be running: end ZolvaMiner.exe in Task Manager."), errorText(e));
        setText("daemonInfo", translate("Starting up…"));
        for (const id of ["startBtn", "stopBtn"]) if ($(id)) $(id).disabled = true;
        return;
    }
    page.state = reply;
    page.clock = advanceClock(page.clock, reply, Date.now());
    renderPhase(ctx, reply);
    hooks.refreshTuneBlocks(page);
    const line = $("connection");
    if (line) {
        writeConnectionLine(ctx, line);
        line.classList.remove("error");
        line.removeAttribute("title");
    }
    const info = $("daemonInfo");
    if (info) {
        const revision = reply?.revision ?? "?";
        info.textContent = `${translate("ZLV GPU miner")}${translate(" · revision ")}${revision}`;
        info.title = page.controlUrl || translate("loopback daemon");
    }
    refreshDashboard(true);
    if (page.view === "live") updateMiningView();
});

export const pollMetrics = guarded("metrics", async () => {
    try {
        page.metrics = parseMetrics(await invokeCommand("api_metrics"));
    } catch {
        return;
    }
    refreshDashboard(false);
});

export const pollTelemetry = guarded("telemetry", async () => {
    try {
        page.telemetry = await invokeCommand("gpu_telemetry");
    } catch {
        page.telemetry = { available: false, reason: "telemetry bridge unavailable" };
    }
    refreshDashboard(false);
});

export async function pollDevices() {
    try {
        page.catalog = await invokeCommand("api_devices");
    } catch {
        return;
    }
    refreshDashboard(false);
}

export const pollLogs = guarded("logs", async () => {
    // The log view's "Show the last" list (its count line beside it is `logCount`).
    const chosen = toNumber($("logTail")?.value, 0);
    const tail = chosen > 0 ? chosen : 500;
    let reply;
    try {
        reply = await invokeCommand("api_logs", { tail });
    } catch {
        return;
    }
    page.logs = Array.isArray(reply?.lines) ? reply.lines : [];
    hooks.renderLogView(page);
    refreshDashboard(false);
});

export const pollEvents = guarded("events", async () => {
    let reply;
    try {
        reply = await invokeCommand("api_events", { since: page.live.next });
    } catch {
        return;
    }
    const events = Array.isArray(reply?.events) ? reply.events : [];
    page.live = feedAfterReply(page.live, reply);
    if (page.view === "live") miningView.animate(events.filter((e) => toNumber(e?.seq) > page.live.next), page);
    applyEvents(page.live, events, Date.now());
    if (page.view === "live") updateMiningView();
});

function updateMiningView() {
    const unit = page.settings.hash_unit;
    miningView.update(page.live, page.dashboard, page.state, (v) => formatSpeed(v, unit));
}

export function refreshDashboard(sample) {
    const now = Date.now();
    const model = buildDashboardModel(page.state, page.catalog, page.telemetry, page.metrics, page.clock, now, page.logs, { translate, poolServers: POOL_SERVERS });
    page.dashboard = model;
    if (sample) {
        const a = model.aggregate;
        sampleHistory(page.history, { hashrate: a.hashrate, temp: a.maxTemperature, vram: a.maxMemoryTemperature, power: a.power, efficiency: a.efficiency }, now);
    }
    renderDashboard(ctx, model);
    showWarnings(ctx, model.warnings);
    return model;
}

function tickClock() {
    if (!page.dashboard) return;
    const now = Date.now();
    const c = page.clock;
    setText("jobAge", c.jobChangedAt === null ? "N/A" : translate("{time} ago", { time: formatDuration((now - c.jobChangedAt) / 1000) }));
    setText("uptime", c.miningSince === null ? "0s" : formatDuration((now - c.miningSince) / 1000));
}

export function restartTimers() {
    for (const t of page.timers) clearInterval(t);
    page.timers = [
        setInterval(pollState, statePeriod(page.settings)),
        setInterval(pollMetrics, 2000),
        setInterval(pollTelemetry, 3000),
        setInterval(pollDevices, 5000),
        setInterval(pollLogs, 2500),
        setInterval(tickClock, 1000),
    ];
}

export function restartEventTimer() {
    if (page.eventTimer !== null) clearInterval(page.eventTimer);
    page.eventTimer = setInterval(pollEvents, eventPeriod(page.view));
}

export function saveHistory() {
    const storage = safeStorage("localStorage");
    if (storage) writeHistory(storage, page.history);
}

export function loadHistory() {
    const storage = safeStorage("localStorage");
    page.history = storage ? readHistory(storage, Date.now()) : newHistory();
}

export function switchView(view) {
    page.view = view;
    for (const tab of doc.querySelectorAll(".tab[data-view]")) {
        const on = tab.dataset.view === view;
        tab.classList.toggle("active", on);
        tab.setAttribute("aria-selected", on ? "true" : "false");
    }
    for (const el of doc.querySelectorAll("main .view")) {
        const on = el.id === `view-${view}`;
        el.classList.toggle("active", on);
        el.hidden = !on;
    }
    if (view === "logs") hooks.renderLogView(page);
    else if (view === "settings") hooks.loadPowerState(page);
    if (view === "live") {
        miningView.start(page);
        pollEvents();
    } else {
        miningView.stop(page);
    }
    if (started) restartEventTimer();
    console.info(`view: ${view}`);
}
let started = false;

// A new choice reloads the page; the main window keeps its history and view across it. The
// other windows follow through the storage watch.
export function switchLanguage(choice) {
    const storage = safeStorage("localStorage");
    if (readStoredChoice(storage) === choice) return;
    try {
        storage?.setItem(LANGUAGE_KEY, choice);
    } catch {
        // a store that cannot be written keeps the current language
    }
    if (isMainWindow) {
        saveHistory();
        try {
            safeStorage("sessionStorage")?.setItem(RETURN_VIEW_KEY, page.view || "dashboard");
        } catch {
            // no return view then
        }
    }
    location.reload();
}

const TRANSLATED_ATTRIBUTES = ["title", "aria-label", "placeholder", "data-tip", "data-panel-title"];

export function translatePage() {
    if (currentLanguage === "en") return;
    const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const raw = n.nodeValue;
        const key = normaliseKey(raw);
        if (key === "") continue;
        const out = translate(key);
        if (out === key) continue;
        n.nodeValue = `${/^\s/.test(raw) ? " " : ""}${out}${/\s$/.test(raw) ? " " : ""}`;
    }
    for (const el of doc.body.querySelectorAll("*")) {
        for (const attr of TRANSLATED_ATTRIBUTES) {
            if (!el.hasAttribute(attr)) continue;
            const key = normaliseKey(el.getAttribute(attr));
            const out = translate(key);
            if (out !== key) el.setAttribute(attr, out);
        }
    }
    const title = normaliseKey(doc.title);
    if (translate(title) !== title) doc.title = translate(title);
}

const MENU_LANGUAGES = [["auto", "Automatic / 自动"], ["en", "English"], ["zh", "简体中文"]];

export function buildLanguageControls() {
    const choice = readStoredChoice(safeStorage("localStorage"));
    const select = $("languageSelect");
    if (select) {
        select.replaceChildren(...LANGUAGES.map(({ id, label }) => {
            const o = doc.createElement("option");
            o.value = id;
            o.textContent = label;
            return o;
        }));
        select.value = choice;
        select.addEventListener("change", () => switchLanguage(select.value));
    }
    const label = $("langButtonLabel");
    if (label) label.textContent = currentLanguage === "zh" ? "中文" : "EN";
    const menu = $("langMenu");
    const button = $("langButton");
    if (!menu || !button) return;
    // Bilingual on purpose: it must be findable in a language the user cannot read.
    button.title = "Language / 语言";
    button.setAttribute("aria-label", "Language / 语言");
    const items = MENU_LANGUAGES.map(([id, text]) => {
        const item = doc.createElement("button");
        item.type = "button";
        item.setAttribute("role", "menuitemradio");
        item.setAttribute("aria-checked", id === choice ? "true" : "false");
        item.dataset.lang = id;
        item.textContent = text;
        item.addEventListener("click", () => {
            closeMenu(false);
            switchLanguage(id);
        });
        return item;
    });
    menu.replaceChildren(...items.map((item) => {
        const li = doc.createElement("li");
        li.setAttribute("role", "none");
        li.append(item);
        return li;
    }));
    // The title bar is sticky and so a layer of its own: a menu inside it could not rise above
    // dialogs, tooltips and notifications. It lives at the body's end, placed under its button.
    doc.body.append(menu);
    // Right-aligned with the button, or left-aligned where that would leave the window (a narrow
    // window wraps the button to the left).
    const placeMenu = () => {
        const at = button.getBoundingClientRect();
        const width = menu.offsetWidth;
        const left = at.right - width >= 0 ? at.right - width : Math.max(0, Math.min(at.left, doc.documentElement.clientWidth - width));
        menu.style.top = `${at.bottom}px`;
        menu.style.left = `${left}px`;
    };
    addEventListener("resize", () => { if (!menu.hidden) placeMenu(); });
    const closeMenu = (refocus) => {
        if (menu.hidden) return;
        menu.hidden = true;
        button.setAttribute("aria-expanded", "false");
        if (refocus) button.focus();
    };
    button.addEventListener("click", () => {
        if (!menu.hidden) {
            closeMenu(false);
            return;
        }
        menu.hidden = false;
        placeMenu();
        button.setAttribute("aria-expanded", "true");
        (items.find((i) => i.getAttribute("aria-checked") === "true") ?? items[0]).focus();
    });
    menu.addEventListener("keydown", (e) => {
        const at = items.indexOf(doc.activeElement);
        const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
        if (move === undefined) return;
        items[(move + items.length) % items.length].focus();
        e.preventDefault();
        e.stopPropagation();
    });
    // Escape closes the open menu wherever the focus went (Tab leaves it open).
    doc.addEventListener("keydown", (e) => {
        if (e.key !== "Escape" || menu.hidden) return;
        closeMenu(true);
        e.preventDefault();
        e.stopPropagation();
    });
    doc.addEventListener("click", (e) => {
        if (!menu.hidden && !button.contains(e.target) && !menu.contains(e.target)) closeMenu(false);
    });
}

// Every window of the page follows a language chosen in another one.
addEventListener("storage", (e) => {
    if (e.key === LANGUAGE_KEY) location.reload();
});

function setupWindowControls() {
    const win = currentWindow();
    const controls = $("windowControls");
    if (!win || !controls) return;
    controls.hidden = false;
    $("winMinimize")?.addEventListener("click", () => win.minimize());
    $("winMaximize")?.addEventListener("click", () => win.toggleMaximize());
    $("winClose")?.addEventListener("click", () => win.close());
    const readMaximized = async () => {
        let max = false;
        try {
            max = (await win.isMaximized()) === true;
        } catch {
            max = false;
        }
        controls.dataset.maximized = max ? "1" : "0";
        const label = translate(max ? "Restore" : "Maximize");
        const btn = $("winMaximize");
        if (btn) {
            btn.title = label;
            btn.setAttribute("aria-label", label);
        }
    };
    readMaximized();
    // Without resize events the first reading stays.
    try {
        Promise.resolve(win.onResized?.(readMaximized)).catch(() => {});
    } catch {
        // as above
    }
}

const SVG_NS = "http://www.w3.org/2000/svg";
function popoutIcon() {
    const svg = doc.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 16 16");
    svg.setAttribute("aria-hidden", "true");
    const path = doc.createElementNS(SVG_NS, "path");
    path.setAttribute("d", "M9 2h5v5M14 2L7 9M12 10v4H2V4h4");
    svg.append(path);
    return svg;
}

function setupPopoutButtons() {
    for (const panel of doc.querySelectorAll("[data-panel]")) {
        const btn = doc.createElement("button");
        btn.type = "button";
        btn.className = "popout-btn";
        const label = translate("Open {section} in its own window", { section: panel.dataset.panelTitle ?? "" });
        btn.title = label;
        btn.setAttribute("aria-label", label);
        btn.append(popoutIcon());
        btn.addEventListener("click", () => popOutPanel(panel));
        const head = [...panel.children].find((c) => c.classList.contains("panel-head"));
        if (head) head.append(btn);
        else {
            btn.classList.add("popout-corner");
            panel.prepend(btn);
        }
    }
}

export function popoutSize(box) {
    const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
    return { width: Math.round(clamp(box.width + 48, 480, 1400)), height: Math.round(clamp(box.height + 120, 320, 1000)) };
}

export async function popOutPanel(panel) {
    const id = panel.dataset.panel;
    const title = panel.dataset.panelTitle || translate("Zolva Miner");
    const { width, height } = popoutSize(panel.getBoundingClientRect());
    if (!shellObject()) {
        window.open(`?panel=${encodeURIComponent(id)}`, `panel-${id}`, `width=${width},height=${height}`);
        return;
    }
    try {
        await invokeCommand("open_panel", { panel: id, title, width, height });
    } catch (e) {
        notify(translate("Could not open {section} in its own window: {error}", { section: title, error: errorText(e) }), { kind: "error" });
    }
}

let panelView = null;
function setupPanelMode() {
    if (!isPanelWindow) return;
    const panel = [...doc.querySelectorAll("[data-panel]")].find((p) => p.dataset.panel === panelParam);
    if (!panel) return;
    doc.body.classList.add("popout");
    for (const other of doc.querySelectorAll("main .panel")) if (other !== panel) other.hidden = true;
    const warnings = $("warnings");
    if (warnings) warnings.hidden = true;
    const title = panel.dataset.panelTitle || translate("Zolva Miner");
    doc.title = translate("{section} - Zolva Miner", { section: title });
    const h1 = doc.querySelector(".brand h1");
    if (h1) h1.textContent = title;
    panelView = panel.closest(".view")?.id.replace(/^view-/, "") ?? null;
}

// 4-7.
translatePage();
buildLanguageControls();
installSelectionKeeper(doc);
setupWindowControls();
setupPopoutButtons();
setupPanelMode();
if (isMainWindow) {
    let returnView = null;
    try {
        const session = safeStorage("sessionStorage");
        returnView = session?.getItem(RETURN_VIEW_KEY) ?? null;
        session?.removeItem(RETURN_VIEW_KEY);
    } catch {
        returnView = null;
    }
    if (returnView && $(`view-${returnView}`)) switchView(returnView);
}
doc.documentElement.classList.add("ready");
startUp();

async function startUp() {
    console.info(`start-up: language ${currentLanguage}`);
    // 1.
    hooks.setupWizardButtons(page);
    installTooltips(doc);
    hooks.setupFeeTexts(page);
    hooks.setupSettingsOptions(page);
    $("startBtn")?.addEventListener("click", () => startMining(ctx));
    $("stopBtn")?.addEventListener("click", () => stopMining(ctx));
    for (const tab of doc.querySelectorAll(".tab[data-view]")) tab.addEventListener("click", () => switchView(tab.dataset.view));
    hooks.setupControls(page);
    hooks.setupPowerControls(page);
    setupLogControls(ctx, pollLogs);
    setupCharts(ctx);
    // 2-3.
    loadHistory();
    console.info(`start-up: history loaded (${SERIES.map((k) => `${k} ${page.history.times[k].length}`).join(", ")})`);
    drawCharts(ctx);
    if (isMainWindow) {
        setInterval(saveHistory, 60_000);
        addEventListener("pagehide", saveHistory);
    }
    // 4.
    if (panelView) switchView(panelView);
    // 5-10.
    try {
        const ui = await invokeCommand("ui_load");
        console.info("start-up: settings loaded");
        page.settings = normaliseSettings(ui, POOL_SERVERS, HASH_UNITS);
        page.gpuPower.profile = hooks.normalisePowerProfile(ui?.gpu_power);
        setChartRange(ctx, ui?.chart_range);
        page.pausedGpus = new Set(Array.isArray(ui?.paused_gpus) ? ui.paused_gpus.filter((x) => typeof x === "string") : []);
        if (isMainWindow) {
            for (const stableId of page.pausedGpus) {
                try {
                    await invokeCommand("set_gpu_paused", { stableId, paused: true });
                } catch {
                    // the GPU stays as the service has it
                }
            }
        }
        if (typeof ui?.selected_device === "string") page.selectedDevice = ui.selected_device;
        page.controlUrl = await invokeCommand("control_url");
        try {
            page.devFeeWallet = await invokeCommand("dev_fee_wallet");
        } catch {
            page.devFeeWallet = "";
        }
        hooks.fillSettingsForm(page);
    } catch (e) {
        // 11.
        setConnectionError(translate("Zolva Miner couldn't start its mining service ({error}). Restart the app.", { error: errorText(e) }));
        console.error(`start-up stopped: ${errorText(e)}`);
        return;
    }
    // 12.
    if (isMainWindow) {
        try {
            await invokeCommand("control_start");
        } catch (e) {
            const text = translate("Could not start the miner's status service: {error}", { error: errorText(e) });
            notify(text, { kind: "error" });
            setConnectionError(text);
            console.error(`start-up stopped: ${errorText(e)}`);
            return;
        }
    }
    // 13.
    await pollDevices();
    await Promise.all([pollState(), pollMetrics(), pollTelemetry(), pollLogs(), pollEvents()]);
    started = true;
    restartTimers();
    restartEventTimer();
    // Start-up's milestones go to the console, which the shell can copy for a display test.
    console.info("start-up: polling");
    // 14.
    if (!isMainWindow) return;
    // 15.
    let launch = null;
    try {
        launch = await invokeCommand("update_launch_state");
    } catch {
        launch = null;
    }
    if (launch?.resume_mining === true && page.settings.first_run_done && page.settings.wallet !== "") await startMining(ctx);
    // 16.
    if (!page.settings.first_run_done) {
        const s = page.state;
        if (!(s && (s.phase === "mining" || s.pool?.connected === true))) hooks.openWizard(page);
    }
    // 17.
    let support = null;
    try {
        support = await invokeCommand("support_info");
    } catch {
        support = null;
    }
    hooks.showAppVersion(support?.app_version);
    hooks.checkWhatsNew(support?.app_version, launch?.after_update === true, !page.settings.first_run_done);
}
