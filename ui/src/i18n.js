// Language choice and the text lookup. Storage and the system's languages come in as arguments.

import { TUNE_ZH } from "./tune.js";

export const LANGUAGE_KEY = "zolva-miner.language";
export const RETURN_VIEW_KEY = "zolva-miner.return-view";

export const ZH_DICTIONARY = {
    ...TUNE_ZH,
    "Zolva Miner": "Zolva Miner",
    "{section} - Zolva Miner": "{section} - Zolva Miner",
    "{pool} {server}": "{pool} {server}",
    "Dashboard": "仪表盘",
    "Mining view": "挖矿视图",
    "Settings": "设置",
    "Logs": "日志",
    "Views": "视图",
    "Mining pool": "矿池",
    "Shares": "份额",
    "Rig name": "矿机名称",
    "Developer fee": "开发者费用",
    "Your GPUs": "您的显卡",
    "Power and clocks": "功耗与频率",
    "Power limit": "功耗上限",
    "Memory speed": "显存频率",
    "Core offset": "核心频率偏移",
    "Efficiency": "能效",
    "Start mining": "开始挖矿",
    "Stop mining": "停止挖矿",
    "What's new": "更新内容",
    "{time} ago": "{time}前",
    "now": "刚刚",
    "How mining works": "挖矿原理",
    "Follow your shares": "跟踪您的份额",
    "Where your GPUs are searching": "显卡的搜索位置",
    "How lucky each share was": "每个份额的运气",
    "Mining speed": "挖矿速度",
    "History": "历史",
    "Pool and share details": "矿池与份额详情",
    "Not mining": "未在挖矿",
    "Starting up…": "正在启动…",
    "Minimize": "最小化",
    "Maximize": "最大化",
    "Restore": "还原",
    "Close": "关闭",
    "Open {section} in its own window": "在单独窗口中打开{section}",
    "Could not open {section} in its own window: {error}": "无法在单独窗口中打开{section}：{error}",
    "Zolva Miner couldn't start its mining service ({error}). Restart the app.":
        "Zolva Miner 无法启动挖矿服务（{error}）。请重新启动应用。",
    "Could not start the miner's status service: {error}": "无法启动矿工状态服务：{error}",
    "The miner's status service isn't answering. Close and reopen Zolva Miner. If that doesn't help, an older copy may still be running: end ZolvaMiner.exe in Task Manager.":
        "矿工状态服务没有响应。请关闭并重新打开 Zolva Miner。如果仍然无效，可能还有旧版本在运行：请在任务管理器中结束 ZolvaMiner.exe。",
    "ZLV GPU miner": "ZLV 显卡矿工",
    " · revision ": " · 版本 ",
    "loopback daemon": "本地服务",
    "Global": "全球",
    "Europe": "欧洲",
    "North America": "北美",
    "South America": "南美",
    "Singapore": "新加坡",
    "China (Hong Kong)": "中国（香港）",
    "Russia": "俄罗斯",
    "Middle East": "中东",
    "Main server": "主服务器",
    "Another pool": "其他矿池",
    "Another pool (enter its address)": "其他矿池（输入地址）",
    "Automatic (pick a unit per number)": "自动（按数值选择单位）",
    "TH/s (terahashes)": "TH/s（太哈希）",
    "PH/s (petahashes)": "PH/s（拍哈希）",
    "GH/s (gigahashes)": "GH/s（吉哈希）",
    "MH/s (megahashes)": "MH/s（兆哈希）",
    "kH/s (kilohashes)": "kH/s（千哈希）",
    "H/s (hashes)": "H/s（哈希）",
    "Scaled (recommended)": "缩放（推荐）",
    "Direct": "直接",
    "Works with {first} and {second} and most other public pools.": "适用于 {first}、{second} 和大多数其他公共矿池。",
    "Only for pools that already send per-tile targets. If shares are all rejected, switch back to Scaled.":
        "仅适用于已经发送逐块目标的矿池。如果份额全部被拒绝，请切换回缩放模式。",
};

// "auto" follows the system's languages: the first tag that starts with zh or en decides.
export function resolveLanguage(choice, systemLanguages = []) {
    if (choice === "en" || choice === "zh") return choice;
    for (const tag of systemLanguages) {
        const t = String(tag).toLowerCase();
        if (t.startsWith("zh")) return "zh";
        if (t.startsWith("en")) return "en";
    }
    return "en";
}

// A store that throws on read counts as empty.
export function readStoredChoice(storage) {
    try {
        const v = storage?.getItem(LANGUAGE_KEY);
        return v === "en" || v === "zh" || v === "auto" ? v : "auto";
    } catch {
        return "auto";
    }
}

export function normaliseKey(text) {
    return String(text).replace(/\s+/g, " ").trim();
}

export function makeTranslate(language, dictionary = ZH_DICTIONARY) {
    return function translate(text, values) {
        const entry = language === "zh" ? dictionary[text] : undefined;
        let out = entry ? entry : String(text);
        if (values) {
            out = out.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
                Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
        }
        return out;
    };
}
