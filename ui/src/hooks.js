// The seams that the dashboard, mining view, settings, wizard, power and update views fill.
// Each does the least the page's frame needs from it.
import { isRunningPhase, toNumber } from "./format.js";

export const hooks = {
    setupWizardButtons() {},
    setupFeeTexts() {},
    setupSettingsOptions() {},
    setupControls() {},
    setupChartControls() {},
    drawHistoryCharts() {},
    setChartRange(range) {
        return ["5m", "30m", "1h", "6h", "24h"].includes(range) ? range : "5m";
    },
    normalisePowerProfile(profile) {
        return profile && typeof profile === "object" && !Array.isArray(profile) ? profile : {};
    },
    fillSettingsForm() {},
    // The power panel's (power_view.js installs them); the mining flows run the last three.
    setupPowerControls() {},
    loadPowerState() {},
    applyPowerSettings: async () => {},
    reapplyPowerAfterReboot: async () => {},
    openOffsetSession: async () => false,
    closeOffsetSession: async () => {},
    renderTuneBlock() {},
    renderLogView() {},
    refreshTuneBlocks() {},
    startMining: async () => {},
    stopMining: async () => {},
    openWizard() {},
    checkWhatsNew() {},
    showUpdate() {},
    showWarnings() {},
    renderDashboard() {},
    // The badge and the two buttons follow the phase; the dashboard refines the texts.
    renderPhase(doc, state) {
        const phase = String(state?.phase ?? "idle");
        doc.getElementById("phaseBadge")?.setAttribute("data-phase", phase);
        const running = isRunningPhase(phase);
        const start = doc.getElementById("startBtn");
        const stop = doc.getElementById("stopBtn");
        if (start) start.disabled = running;
        if (stop) stop.disabled = !running;
    },
    writeConnectionLine() {},
    buildDashboardModel(page) {
        const miners = Array.isArray(page.state?.miners) ? page.state.miners : [];
        let hashrate = 0;
        let temp = NaN;
        for (const m of miners) {
            hashrate += toNumber(m?.hashrate);
            const t = Number(m?.temperature_c);
            if (m?.temperature_c !== null && Number.isFinite(t)) temp = Number.isFinite(temp) ? Math.max(temp, t) : t;
        }
        return { totals: { hashrate, temp, vram: NaN, power: NaN, efficiency: NaN }, jobAge: null };
    },
    MiningView() {
        return { start() {}, stop() {}, update() {}, animate() {} };
    },
};
