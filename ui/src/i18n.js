// Language choice and the text lookup. Storage and the system's languages come in as arguments.

import { TUNE_ZH } from "./tune.js";
import { UPDATES_ZH } from "./updates.js";

export const LANGUAGE_KEY = "zolva-miner.language";
export const RETURN_VIEW_KEY = "zolva-miner.return-view";

export const ZH_DICTIONARY = {
    ...TUNE_ZH,
    ...UPDATES_ZH,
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
    "Starting": "正在启动",
    "Mining": "挖矿中",
    "Stopping": "正在停止",
    "Stopped": "已停止",
    "Problem": "出现问题",
    "Unknown": "未知",
    "Connecting": "正在连接",
    "Getting ready…": "正在准备…",
    "Shares accepted": "已接受份额",
    "Not accepted": "未被接受",
    "Running for": "运行时长",
    "Hottest GPU": "最热显卡",
    "Hottest VRAM": "最热显存",
    "Power draw": "功耗",
    "Speed": "速度",
    "Temp": "温度",
    "Fan": "风扇",
    "Power": "功率",
    "Load": "负载",
    "Accepted": "已接受",
    "Rejected": "已拒绝",
    "Late": "过期",
    "Status": "状态",
    "GPU": "显卡",
    "VRAM": "显存",
    "Start": "开始",
    "Stop": "停止",
    "Start or stop": "开始或停止",
    "Pool": "矿池",
    "Address": "地址",
    "Block height": "区块高度",
    "New work received": "收到新任务",
    "GPUs and fee": "显卡与费用",
    "Combined speed": "总速度",
    "Average load": "平均负载",
    "Ready": "就绪",
    "Waiting for pool": "等待矿池",
    "No readings": "无读数",
    "Monitoring only": "仅监控",
    "Not supported": "不支持",
    "Ready (untested model)": "就绪（未测试型号）",
    "Mining started.": "已开始挖矿。",
    "Mining stopped.": "已停止挖矿。",
    "Couldn't start mining: {error}": "无法开始挖矿：{error}",
    "Couldn't stop mining: {error}": "无法停止挖矿：{error}",
    "Chart time range": "图表时间范围",
    "Last 5 minutes": "最近 5 分钟",
    "Last 30 minutes": "最近 30 分钟",
    "Last hour": "最近 1 小时",
    "Last 6 hours": "最近 6 小时",
    "Last 24 hours": "最近 24 小时",
    "Looking for GPUs…": "正在查找显卡…",
    "No GPUs found yet.": "尚未找到显卡。",
    "Yes": "是",
    "No": "否",
    // The "Power and clocks" panel.
    "Set how much power each GPU may use. A lower limit runs cooler and quieter and is easier on the card, at the cost of some speed. Nothing changes until you press Apply.":
        "设置每块显卡可以使用的功耗。较低的上限让显卡更凉、更安静，也更爱护显卡，但会损失一些速度。按下“应用”之前不会有任何改变。",
    "Apply these again when mining starts after a Windows restart": "Windows 重启后开始挖矿时重新应用这些设置",
    "Apply": "应用",
    "Restore defaults": "恢复默认值",
    "Windows asks for administrator permission when you apply. The settings last until you restore defaults or restart Windows, and the sliders only offer values your GPU supports. If mining doesn't stop cleanly, a saved core offset isn't applied again after a restart. That includes shutting Windows down while mining.":
        "应用时 Windows 会请求管理员权限。设置会一直有效，直到您恢复默认值或重启 Windows；滑块只提供显卡支持的数值。如果挖矿没有正常停止，重启后不会再次应用已保存的核心频率偏移，包括在挖矿时关闭 Windows。",
    "Could not save GPU power settings: {error}": "无法保存显卡功耗设置：{error}",
    "No NVIDIA GPU was found.": "未找到 NVIDIA 显卡。",
    "Power controls need an NVIDIA GPU and driver ({reason}).": "功耗控制需要 NVIDIA 显卡和驱动程序（{reason}）。",
    "Bus {bus}": "总线 {bus}",
    "PCI bus address {address}": "PCI 总线地址 {address}",
    "Lower memory speeds save a little power and heat but slow mining down. Leave this at the top unless you are fine-tuning, and compare the speed afterwards.":
        "较低的显存频率能节省少许功耗和热量，但会降低挖矿速度。除非您在精细调整，否则请保持在最高，调整后请比较速度。",
    "This GPU doesn't allow changing its memory speed.": "此显卡不允许更改显存频率。",
    "This GPU doesn't allow changing its power limit.": "此显卡不允许更改功耗上限。",
    "{value} MHz": "{value} MHz",
    "{mhz} MHz": "{mhz} MHz",
    "+{n} MHz": "+{n} MHz",
    "Off": "关闭",
    "Limit the core speed (saves more power than the power limit alone)": "限制核心频率（比单独限制功耗更省电）",
    "Highest core speed": "最高核心频率",
    "Lowers the voltage: the GPU reaches the speed above at a lower voltage and uses less power. Too much makes it crash or compute wrong results, and the safe amount is different for every card, so use the test below rather than copying someone else's number. Needs the core speed limit on.":
        "降低电压：显卡以更低的电压达到上面的频率，功耗更低。偏移过大会导致崩溃或计算出错误结果，而且每块显卡的安全值都不同，请使用下面的测试，不要照搬别人的数值。需要先开启核心频率限制。",
    "Waiting for administrator permission…": "正在等待管理员权限…",
    "Wait for the efficiency test to finish, or stop it, before changing settings.": "请等待能效测试结束或将其停止，然后再更改设置。",
    "Power settings applied.": "功耗设置已应用。",
    "Power settings are back to the GPU's defaults.": "功耗设置已恢复为显卡默认值。",
    "Mining didn't stop cleanly last time, so your core offset was turned off. Check it before turning it back on in Settings.":
        "上次挖矿没有正常停止，因此已关闭您的核心频率偏移。请先检查，再在设置中重新开启。",
    "Your power settings were applied again.": "您的功耗设置已重新应用。",
    "Your power settings weren't applied, so mining uses the GPU's current settings.": "您的功耗设置未能应用，挖矿将使用显卡当前的设置。",
    "Mining didn't stop cleanly last time while a core offset was on. If it happens again, lower the offset.":
        "上次开启核心频率偏移时挖矿没有正常停止。如果再次发生，请降低偏移。",
    "{watts} W · {percent}% of default ({base} W)": "{watts} W · 默认值的 {percent}%（{base} W）",
    "Right now: {draw} (limit {limit})": "当前：{draw}（上限 {limit}）",
    "core {mhz} MHz": "核心 {mhz} MHz",
    "core offset +{mhz} MHz": "核心偏移 +{mhz} MHz",
    "memory {mhz} MHz": "显存 {mhz} MHz",
    "slowed by the power limit": "受功耗上限限制而降速",
    "Driver default": "驱动默认值",
    "{mhz} MHz (driver default)": "{mhz} MHz（驱动默认值）",
    "NVIDIA GPU": "NVIDIA 显卡",
    "No GPU settings were changed.": "没有更改任何显卡设置。",
    "defaults restored": "已恢复默认值",
    "{gpu}: {detail}": "{gpu}：{detail}",
    "{gpu}: not fully applied: {detail}": "{gpu}：未完全应用：{detail}",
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
        // Own entries only: a text such as "constructor" is no key of the dictionary.
        const entry = language === "zh" && Object.hasOwn(dictionary, text) ? dictionary[text] : undefined;
        let out = typeof entry === "string" && entry !== "" ? entry : String(text);
        if (values) {
            out = out.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
                Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
        }
        return out;
    };
}

// The lookup of the page's own language, English, for pure modules called without one.
export const english = makeTranslate("en");

// The mining view's and the logs view's main terms.
Object.assign(ZH_DICTIONARY, {
    "Live from your miner · point at anything for detail": "来自您矿机的实时画面 · 指向任意处查看详情",
    "Guess": "猜测",
    "Find a share": "找到份额",
    "Check and send": "检查并发送",
    "Get paid": "获得收益",
    "1. Pool sends work": "1. 矿池发送任务",
    "2. GPUs guess": "2. 显卡猜测",
    "3. Share found": "3. 找到份额",
    "4. Double-checked": "4. 二次检查",
    "5. Sent to pool": "5. 已发送到矿池",
    "6. Pool's answer": "6. 矿池的答复",
    "Latest shares": "最新份额",
    "When": "时间",
    "Where": "位置",
    "Luck": "运气",
    "Result": "结果",
    "Pool replied in": "矿池答复用时",
    "How far back to show": "显示多久以前",
    "Last 15 minutes": "最近 15 分钟",
    "Since the app opened": "自应用打开以来",
    "Point at a dot for details": "指向圆点查看详情",
    "Newest find": "最新发现",
    "Finds in the last 15 minutes": "最近 15 分钟的发现",
    "Whole map searched": "整张图已搜索",
    "One pass takes": "一轮用时",
    "None yet": "暂无",
    "Common": "普通",
    "Uncommon": "优秀",
    "Rare": "稀有",
    "Epic": "史诗",
    "Legendary": "传说",
    "Mythic": "神话",
    "Too late": "太迟",
    "Sent twice": "重复发送",
    "No answer": "无答复",
    "Not sent": "未发送",
    "Failed the check": "未通过检查",
    "Just enough": "刚好够",
    "{n}× rarer than needed": "比所需稀有 {n} 倍",
    "New work": "新任务",
    "Connected to the pool": "已连接到矿池",
    "Not connected": "未连接",
    "Reconnecting: {reason}": "正在重新连接：{reason}",
    "just now": "刚刚",
    "Show the last": "显示最近",
    "Everything": "全部",
    "Errors only": "仅错误",
    "Warnings and errors": "警告和错误",
    "Search": "搜索",
    "Find text…": "查找文字…",
    "Auto-scroll": "自动滚动",
    "Copy for support": "复制给客服",
    "Open log folder": "打开日志文件夹",
    "No log lines yet.": "还没有日志。",
    "No lines match the filter.": "没有符合筛选条件的行。",
    "Opened {path}": "已打开 {path}",
    "Could not copy the support report: {error}": "无法复制支持报告：{error}",
    "Could not open the log folder: {error}": "无法打开日志文件夹：{error}",
    "Could not open the folder. Log folder: {path}": "无法打开该文件夹。日志文件夹：{path}",
    "Only about 1 guess in {n} is good enough to count.": "大约每 {n} 次猜测中只有 1 次足以计数。",
});
