// The first-run wizard: wallet and rig name, then the costs and the developer-fee terms, saved
// with first_run_done. It closes only through "Later" and "Finish setup": neither Escape nor a
// click beside the dialog closes it. Context as the Settings view's, plus startMining(ctx).
import { errorText } from "../bridge.js";
import { checkRigName, checkWalletAddress } from "../settings/checks.js";
import { fillSettingsForm } from "../settings/view.js";

const STEPS = 2;
const el = (ctx, id) => ctx.doc.getElementById(id);

function showFinishLabel(ctx) {
    el(ctx, "wizardFinish").textContent = ctx.translate(el(ctx, "wizardStartNow").checked ? "Start mining" : "Finish setup");
}

// Both fields checked, each message written under its field (or its line emptied).
function checkFields(ctx) {
    const wallet = checkWalletAddress(el(ctx, "wizardWallet").value, ctx.translate);
    const worker = checkRigName(el(ctx, "wizardWorker").value, ctx.translate);
    el(ctx, "wizardWalletError").textContent = wallet.ok ? "" : wallet.error;
    el(ctx, "wizardWorkerError").textContent = worker.ok ? "" : worker.error;
    return wallet.ok && worker.ok ? { wallet: wallet.value, worker: worker.value } : null;
}

export function showWizardStep(ctx, step) {
    const n = Math.min(STEPS, Math.max(1, Math.trunc(Number(step)) || 1));
    ctx.page.wizardStep = n;
    for (let i = 1; i <= STEPS; i++) el(ctx, `wizardStep${i}`).hidden = i !== n;
    el(ctx, "wizardStepLabel").textContent = ctx.translate("Step {step} of 2", { step: n });
    el(ctx, "wizardBack").disabled = n === 1;
    el(ctx, "wizardNext").hidden = n === STEPS;
    el(ctx, "wizardFinish").hidden = n !== STEPS;
}

export function openWizard(ctx) {
    const { page } = ctx;
    page.wizardDraft = { ...page.wizardDraft, wallet: page.settings.wallet || "", worker: page.settings.worker || "default" };
    el(ctx, "wizardWallet").value = page.wizardDraft.wallet;
    el(ctx, "wizardWorker").value = page.wizardDraft.worker;
    el(ctx, "wizardWalletError").textContent = "";
    el(ctx, "wizardWorkerError").textContent = "";
    el(ctx, "wizardStartNow").checked = false;
    showFinishLabel(ctx);
    showWizardStep(ctx, 1);
    el(ctx, "firstRun").hidden = false;
    el(ctx, "wizardWallet").focus();
}

export function wizardNext(ctx) {
    if (ctx.page.wizardStep !== 1) return;
    const checked = checkFields(ctx);
    if (!checked) return;
    ctx.page.wizardDraft = { ...ctx.page.wizardDraft, ...checked };
    showWizardStep(ctx, 2);
}

function wizardLater(ctx) {
    el(ctx, "firstRun").hidden = true;
    ctx.notify(ctx.translate("You can finish setup any time from Settings."), { kind: "success" });
}

export async function finishWizard(ctx) {
    const { page, translate } = ctx;
    const checked = checkFields(ctx);
    if (!checked) {
        showWizardStep(ctx, 1);
        return;
    }
    page.settings = { ...page.settings, wallet: checked.wallet, worker: checked.worker, first_run_done: true };
    const startNow = el(ctx, "wizardStartNow").checked;
    el(ctx, "firstRun").hidden = true;
    try {
        await ctx.invoke("ui_save", { patch: { settings: page.settings, selected_device: page.selectedDevice } });
    } catch (e) {
        // The settings stay in memory, so Start works in this session; the file still lacks
        // first_run_done, so the wizard comes back at the next start.
        ctx.notify(translate("Could not save setup: {error}", { error: errorText(e) }), { kind: "error" });
        return;
    }
    page.logs = [...page.logs, `first-run completed for worker ${checked.worker}`];
    ctx.hooks.renderLogView(page);
    fillSettingsForm(ctx);
    ctx.notify(translate("Setup complete."), { kind: "success" });
    if (startNow) await ctx.startMining(ctx);
}

const ACTIONS = {
    "wizard-later": wizardLater,
    "wizard-back": (ctx) => showWizardStep(ctx, ctx.page.wizardStep - 1),
    "wizard-next": wizardNext,
    "wizard-finish": finishWizard,
};

export function setupWizardButtons(ctx) {
    const { doc } = ctx;
    doc.addEventListener("click", (e) => {
        const target = e.target instanceof Element ? e.target.closest("[data-action]") : null;
        const action = target && Object.hasOwn(ACTIONS, target.dataset.action) ? ACTIONS[target.dataset.action] : undefined;
        if (action && !target.disabled) action(ctx);
    });
    el(ctx, "wizardWorker")?.addEventListener("keydown", (e) => {
        if (e.key !== "Enter") return;
        e.preventDefault();
        wizardNext(ctx);
    });
    el(ctx, "wizardStartNow")?.addEventListener("change", () => showFinishLabel(ctx));
}

export function installWizard(ctx) {
    Object.assign(ctx.hooks, {
        setupWizardButtons: () => setupWizardButtons(ctx),
        openWizard: () => openWizard(ctx),
    });
}
