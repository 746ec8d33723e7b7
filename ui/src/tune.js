// The efficiency test block's texts and row choices. Pure: the status, the state and the
// translator come in as arguments.
import { formatCount, isRunningPhase } from "./format.js";

const num = (v, fallback = 0) => (Number.isFinite(Number(v)) && v !== null && v !== "" ? Number(v) : fallback);
const results = (status) => (Array.isArray(status?.results) ? status.results : []);
const hasProblem = (r) => r?.problem !== null && r?.problem !== undefined;
const cleanConfirmed = (r) => r?.confirmed === true && !hasProblem(r);

// The miner key of a GPU: the catalog's stable id that ends with ":" and its UUID.
export function tuneMinerKey(catalog, uuid) {
    const devices = Array.isArray(catalog?.devices) ? catalog.devices : [];
    const found = devices.find((d) => typeof d?.stable_id === "string" && uuid !== "" && d.stable_id.endsWith(`:${uuid}`));
    return found ? found.stable_id : "";
}

export function tuneMining(state, key) {
    if (!isRunningPhase(state?.phase) || key === "") return false;
    const miners = Array.isArray(state?.miners) ? state.miners : [];
    return miners.some((m) => m?.key === key && m?.mining === true);
}

export function capMinutesLeft(status) {
    const step = Math.max(1, num(status?.step));
    const steps = num(status?.steps);
    const seconds = num(status?.step_seconds, 70);
    const left = (steps - step + (status?.phase === "settling" ? 1 : 0.5)) * seconds;
    return Math.max(1, Math.ceil(left / 60));
}

export function tuneProgressText(status, translate) {
    if (status?.mode === "offset") {
        if (status.testing_offset_mhz === null || status.testing_offset_mhz === undefined) return translate("Starting the efficiency test…");
        const v = { offset: status.testing_offset_mhz, mhz: formatCount(status.testing_mhz), step: Math.max(1, num(status.step)), steps: num(status.steps) };
        if (status.phase === "confirming") return translate("Longer check: holding +{offset} MHz at {mhz} MHz for about 5 minutes and checking its results.", v);
        if (status.stage === "speed") return translate("Trying {mhz} MHz at +{offset} MHz: checking the results.", v);
        if (status.phase === "settling") return translate("Testing +{offset} MHz at {mhz} MHz (step {step} of up to {steps}): letting the speed settle.", v);
        return translate("Testing +{offset} MHz at {mhz} MHz (step {step} of up to {steps}): checking the results.", v);
    }
    if (!num(status?.testing_mhz)) return translate("Starting the efficiency test…");
    const minutes = capMinutesLeft(status);
    const v = { mhz: formatCount(status.testing_mhz), step: Math.max(1, num(status.step)), steps: num(status.steps), minutes };
    if (status.phase === "settling") {
        return minutes === 1
            ? translate("Testing {mhz} MHz (step {step} of {steps}): letting the speed settle. About 1 minute left.", v)
            : translate("Testing {mhz} MHz (step {step} of {steps}): letting the speed settle. About {minutes} minutes left.", v);
    }
    return minutes === 1
        ? translate("Testing {mhz} MHz (step {step} of {steps}): measuring. About 1 minute left.", v)
        : translate("Testing {mhz} MHz (step {step} of {steps}): measuring. About {minutes} minutes left.", v);
}

export function offsetSummary(status, translate) {
    const reason = String(status?.message ?? "");
    if (status?.state === "cancelled") return translate("Stopped early. Your previous core settings are back on.");
    if (status?.state !== "done") return translate("The test stopped: {reason}", { reason });
    if (status.ended === "confirmed" && results(status).some(cleanConfirmed)) {
        return translate("Done. Your previous core settings are back on. The rows you can use passed a 5-minute check. Press Use on the one you want, then watch it for a few hours, because a test this short can't prove long-term stability.");
    }
    if (status.ended === "no_gain") return translate("No offset used less power than none at all, so there's nothing to change. Your previous core settings are back on.");
    if (status.ended === "problem") return translate("No offset could be trusted on this GPU at this core speed. Your previous core settings are back on.");
    return translate("Done. Your previous core settings are back on.");
}

export const TUNE_INTRO = "Zolva Miner tests 8 core speeds on this GPU while it mines (about 10 minutes), measures speed and power at each, and shows which gives the most work per watt. Your current setting goes back on afterwards. Close games and other apps that use the GPU first, or the results will be off. Windows asks for administrator permission once.";
export const TUNE_OFFSET_INTRO = "The undervolt test finds the best core offset and speed for this GPU. Starting from the core speed you set above, it raises the offset step by step until it finds a problem or more offset saves nothing. It then tries faster and slower speeds at that offset, and holds the best settings for 5 minutes each. Throughout, it recomputes some of the GPU's real results to catch wrong answers. It takes about 15 to 30 minutes, and mining carries on. A crash can blank your screen for a moment, or restart Windows if this GPU drives your display, so save your work first. Your current settings go back on afterwards.";

// The hint's paragraphs under the title.
export function tuneHint(own, allowsOffset, translate) {
    if (!own) return allowsOffset ? [translate(TUNE_INTRO), translate(TUNE_OFFSET_INTRO)] : [translate(TUNE_INTRO)];
    if (own.state === "running") return [tuneProgressText(own, translate)];
    let text;
    if (own.mode === "offset") text = offsetSummary(own, translate);
    else if (own.state === "done") text = translate("Done. Your previous core speed is back on. Pick a row to use it.");
    else if (own.state === "cancelled") text = translate("Stopped early. Your previous core speed is back on.");
    else text = translate("The test stopped: {reason}", { reason: String(own.message ?? "") });
    // The tuner's message then carries its own note that the settings could not be put back.
    if (own.state !== "failed" && own.restored === false) text = `${text} ${String(own.message ?? "")}`;
    return [text];
}

function bestBy(rows, indexes, field) {
    let best = -1;
    for (const i of indexes) {
        const v = Number(rows[i]?.[field]);
        if (!Number.isFinite(v)) continue;
        if (best < 0 || v > Number(rows[best][field])) best = i;
    }
    return best;
}

// Index of the most efficient row, or -1.
export function mostEfficientRow(rows) {
    const list = Array.isArray(rows) ? rows : [];
    const clean = list.map((_, i) => i).filter((i) => cleanConfirmed(list[i]));
    if (clean.length) return bestBy(list, clean, "efficiency");
    let end = list.findIndex(hasProblem);
    end = end < 0 ? list.length : Math.max(0, end - 1);
    let best = -1;
    for (let i = 0; i < end; i += 1) {
        const e = Number(list[i]?.efficiency);
        if (!(Number.isFinite(e) && e > 0)) continue;
        if (best < 0 || e > Number(list[best].efficiency)) best = i;
    }
    return best;
}

// Index of the fastest clean confirmed row, or -1.
export function fastestRow(rows) {
    const list = Array.isArray(rows) ? rows : [];
    return bestBy(list, list.map((_, i) => i).filter((i) => cleanConfirmed(list[i])), "hashrate");
}

export function usableRow(rows, i) {
    const list = Array.isArray(rows) ? rows : [];
    if (hasProblem(list[i])) return false;
    return !list.some(cleanConfirmed) || cleanConfirmed(list[i]);
}

// Confirmed rows first, then the others, each in the status's order.
export function tuneRowOrder(rows) {
    const list = Array.isArray(rows) ? rows : [];
    const idx = list.map((_, i) => i);
    return [...idx.filter((i) => list[i]?.confirmed === true), ...idx.filter((i) => list[i]?.confirmed !== true)];
}

const PROBLEMS = {
    bad_results: "Computed wrong results",
    rejected: "The pool rejected a share",
    slow: "Mining slowed down",
    stopped: "Mining stopped",
    unchecked: "Too few results to check",
};
export function problemText(problem, translate) {
    return Object.prototype.hasOwnProperty.call(PROBLEMS, problem) ? translate(PROBLEMS[problem]) : "";
}

export function tuneDisabledReason({ mining, otherRunning }, translate) {
    if (!mining) return translate("Start mining on this GPU first; the test measures it while it mines.");
    if (otherRunning) return translate("Another GPU is being tested. Wait for it to finish.");
    return "";
}

export const TUNE_ZH = {
    "Find the most efficient settings": "寻找能效最高的设置",
    "Find the most efficient core speed": "寻找能效最高的核心频率",
    "Find the most efficient speed": "寻找能效最高的频率",
    "Find a safe undervolt": "寻找安全的降压设置",
    "Stop the test": "停止测试",
    "Starting the efficiency test…": "正在启动能效测试…",
    "Longer check: holding +{offset} MHz at {mhz} MHz for about 5 minutes and checking its results.": "延长检查：在 {mhz} MHz 下保持 +{offset} MHz 约 5 分钟，并检查计算结果。",
    "Trying {mhz} MHz at +{offset} MHz: checking the results.": "正在以 +{offset} MHz 偏移尝试 {mhz} MHz：正在检查结果。",
    "Testing +{offset} MHz at {mhz} MHz (step {step} of up to {steps}): letting the speed settle.": "正在 {mhz} MHz 下测试 +{offset} MHz（第 {step} 步，最多 {steps} 步）：等待速度稳定。",
    "Testing +{offset} MHz at {mhz} MHz (step {step} of up to {steps}): checking the results.": "正在 {mhz} MHz 下测试 +{offset} MHz（第 {step} 步，最多 {steps} 步）：正在检查结果。",
    "Testing {mhz} MHz (step {step} of {steps}): letting the speed settle. About 1 minute left.": "正在测试 {mhz} MHz（第 {step} 步，共 {steps} 步）：等待速度稳定。大约还剩 1 分钟。",
    "Testing {mhz} MHz (step {step} of {steps}): letting the speed settle. About {minutes} minutes left.": "正在测试 {mhz} MHz（第 {step} 步，共 {steps} 步）：等待速度稳定。大约还剩 {minutes} 分钟。",
    "Testing {mhz} MHz (step {step} of {steps}): measuring. About 1 minute left.": "正在测试 {mhz} MHz（第 {step} 步，共 {steps} 步）：正在测量。大约还剩 1 分钟。",
    "Testing {mhz} MHz (step {step} of {steps}): measuring. About {minutes} minutes left.": "正在测试 {mhz} MHz（第 {step} 步，共 {steps} 步）：正在测量。大约还剩 {minutes} 分钟。",
    "Stopped early. Your previous core settings are back on.": "已提前停止。您之前的核心设置已恢复。",
    "The test stopped: {reason}": "测试已停止：{reason}",
    "Done. Your previous core settings are back on. The rows you can use passed a 5-minute check. Press Use on the one you want, then watch it for a few hours, because a test this short can't prove long-term stability.": "已完成。您之前的核心设置已恢复。可以使用的行都通过了 5 分钟的检查。在您想要的那一行按“使用”，之后再观察几个小时，因为这么短的测试无法证明长期稳定。",
    "No offset used less power than none at all, so there's nothing to change. Your previous core settings are back on.": "加任何偏移都不比不加更省电，因此无需更改。您之前的核心设置已恢复。",
    "No offset could be trusted on this GPU at this core speed. Your previous core settings are back on.": "在这个核心频率下，这块显卡没有可靠的偏移值。您之前的核心设置已恢复。",
    "Done. Your previous core settings are back on.": "已完成。您之前的核心设置已恢复。",
    "Done. Your previous core speed is back on. Pick a row to use it.": "已完成。您之前的核心频率已恢复。选择一行即可使用。",
    "Stopped early. Your previous core speed is back on.": "已提前停止。您之前的核心频率已恢复。",
    [TUNE_INTRO]: "Zolva Miner 会在这块显卡挖矿的同时测试 8 个核心频率（约 10 分钟），测量每个频率下的速度和功耗，并显示哪个频率每瓦完成的工作最多。测试结束后会恢复您当前的设置。请先关闭使用显卡的游戏和其他应用，否则结果会不准确。Windows 会请求一次管理员权限。",
    [TUNE_OFFSET_INTRO]: "降压测试会为这块显卡找出最佳的核心频率偏移和频率。它从您在上方设置的核心频率开始，逐步加大偏移，直到出现问题或加大偏移不再省电为止。然后在该偏移下尝试更高和更低的频率，并将最佳设置各保持 5 分钟。整个过程中，它会重新计算显卡的部分实际结果，以发现错误的计算结果。测试约需 15 到 30 分钟，期间挖矿照常进行。崩溃可能让屏幕短暂黑屏；如果这块显卡连接着您的显示器，还可能导致 Windows 重启，所以请先保存您的工作。测试结束后会恢复您当前的设置。",
    "Speed and offset": "频率与偏移",
    "Results checked": "已检查结果",
    "Core speed": "核心频率",
    "{mhz} MHz, +{offset} (5 minutes)": "{mhz} MHz，+{offset}（5 分钟）",
    "{mhz} MHz, +{offset}": "{mhz} MHz，+{offset}",
    "Measured core clock: {mhz} MHz": "实测核心频率：{mhz} MHz",
    "Most efficient": "能效最高",
    "Fastest": "最快",
    "Computed wrong results": "计算结果出错",
    "The pool rejected a share": "矿池拒绝了一个份额",
    "Mining slowed down": "挖矿变慢",
    "Mining stopped": "挖矿已停止",
    "Too few results to check": "可检查的结果太少",
    "Use": "使用",
    "Use a core speed of {mhz} MHz with a +{offset} MHz offset on this GPU and save it.": "在这块显卡上使用 {mhz} MHz 核心频率和 +{offset} MHz 偏移，并保存。",
    "Limit this GPU's core speed to {mhz} MHz and save it.": "将这块显卡的核心频率限制为 {mhz} MHz，并保存。",
    "Start mining on this GPU first; the test measures it while it mines.": "请先在这块显卡上开始挖矿；测试会在挖矿时进行测量。",
    "Another GPU is being tested. Wait for it to finish.": "另一块显卡正在测试，请等它结束。",
    "Turn on the core speed limit and set the speed you want to run at first.": "请先开启核心频率限制，并设置您想要运行的频率。",
    "Stopping the test and putting your core speed back…": "正在停止测试并恢复您的核心频率…",
};
