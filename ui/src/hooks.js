// The seams that the later views fill: settings, wizard, mining view, logs, GPU power and
// updates. Each does the least the page's frame and the dashboard need from it.
export const hooks = {
    setupWizardButtons() {},
    setupFeeTexts() {},
    setupSettingsOptions() {},
    setupControls() {},
    normalisePowerProfile(profile) {
        return profile && typeof profile === "object" && !Array.isArray(profile) ? profile : {};
    },
    fillSettingsForm() {},
    // The App panel's version line, from start-up's "support_info" (undefined when it failed).
    showAppVersion() {},
    // The power panel's (power_view.js installs them); the mining flows run the last three
    // around the start and stop of mining, each given the page. openOffsetSession answers true
    // when this start set the offset-session mark.
    setupPowerControls() {},
    loadPowerState() {},
    applyPowerSettings: async () => {},
    reapplyPowerAfterReboot: async () => {},
    openOffsetSession: async () => false,
    closeOffsetSession: async () => {},
    renderTuneBlock() {},
    renderLogView() {},
    refreshTuneBlocks() {},
    openWizard() {},
    checkWhatsNew() {},
    showUpdate() {},
    MiningView() {
        return { start() {}, stop() {}, update() {}, animate() {} };
    },
};
