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
    loadPowerState() {},
    renderLogView() {},
    refreshTuneBlocks() {},
    openWizard() {},
    checkWhatsNew() {},
    showUpdate() {},
    // The GPU power steps around the start and stop of mining (each gets the page context).
    // openOffsetSession answers true when this start set the offset-session mark.
    async reapplyPowerAfterReboot() {},
    async openOffsetSession() {
        return false;
    },
    async closeOffsetSession() {},
    MiningView() {
        return { start() {}, stop() {}, update() {}, animate() {} };
    },
};
