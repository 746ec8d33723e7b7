// Release notes, version order, which notes to offer at start-up, and the texts of the update
// banner. No DOM here: updates_view.js draws the dialog and the banner.
import { BUILD_SUPPORT_EMAIL } from "./build_config.js";

export const SEEN_VERSION_KEY = "zolva-miner.seen-version";

// Newest first. Each release's Chinese lines translate its English lines one for one.
export const RELEASE_NOTES = [
    {
        version: "0.1.7",
        date: "2026-11-13",
        en: [
            "Adds a core offset under Settings, Power and clocks. With the core speed limit on, it lowers the voltage so the GPU uses less power at the same speed.",
            "Adds an undervolt test that finds a safe core offset and speed for your GPU. It recomputes some of the GPU's real results on the CPU to catch wrong answers, and mining carries on while it runs.",
            "If mining doesn't stop cleanly while a core offset is on, the offset isn't applied again at the next start until you check it.",
        ],
        zh: [
            "在“设置”的“功耗与频率”中新增核心频率偏移。开启核心频率限制后，它会降低电压，让显卡在相同频率下功耗更低。",
            "新增降压测试，为您的显卡找出安全的核心频率偏移和频率。测试会在 CPU 上重新计算显卡的一部分真实结果，以发现错误的计算结果；测试期间挖矿照常进行。",
            "如果在开启核心频率偏移时挖矿没有正常停止，下次启动时不会再应用该偏移，直到您检查过它。",
        ],
    },
    {
        version: "0.1.6",
        date: "2026-11-06",
        en: [
            "Uses far less CPU while mining: the app no longer keeps a processor core busy waiting for the GPU. Mining speed is unchanged.",
            "Responds sooner to the pool and to Stop mining while the GPU is working.",
            "Adds these release notes: see what changed after each update, or any time under Settings, App.",
        ],
        zh: [
            "挖矿时的 CPU 占用大幅降低：应用不再让一个处理器核心一直忙于等待显卡。挖矿速度不变。",
            "显卡工作时，对矿池和“停止挖矿”的响应更快。",
            "新增这份更新说明：每次更新后都能看到有哪些变化，也可以随时在“设置”的“应用”中查看。",
        ],
    },
    {
        version: "0.1.5",
        date: "2026-11-06",
        en: [
            "Safer local control: the miner's control connection now needs a private key and refuses requests from web pages.",
            "GPU driver files now load only from the Windows system folder.",
            "Setup no longer starts mining by default. It also explains GPU, power and heat use, and the random installation ID sent during developer-fee mining.",
            "Quitting from the tray now stops mining first, and closing the app can no longer wait forever on the GPU.",
            "A second Zolva Miner window can stop the running miner or resume it with its existing settings.",
        ],
        zh: [
            "本地控制更安全：挖矿程序的控制连接现在需要私有密钥，并拒绝来自网页的请求。",
            "显卡驱动文件现在只从 Windows 系统文件夹加载。",
            "首次设置不再默认开始挖矿。它还会说明显卡的占用、功耗和发热，以及开发者费用挖矿期间发送的随机安装 ID。",
            "从系统托盘退出时，现在会先停止挖矿；关闭应用时也不会再无限期地等待显卡。",
            "第二个 Zolva Miner 窗口可以停止正在运行的挖矿程序，或按它现有的设置恢复挖矿。",
        ],
    },
    {
        version: "0.1.4",
        date: "2026-11-02",
        en: [
            "Adds Simplified Chinese. The app follows your Windows language, and you can change it from the title bar or Settings.",
            "Fixes an update problem where the old version could hang while closing and leave the new version showing as not responding.",
            "A slow answer from the miner no longer freezes the window.",
            "Settings is easier to read, and pop-out windows have a slimmer title bar.",
        ],
        zh: [
            "新增简体中文。应用会跟随您的 Windows 语言，您也可以在标题栏或“设置”中更改。",
            "修复了一个更新问题：旧版本在关闭时可能卡住，使新版本显示为“未响应”。",
            "挖矿程序响应缓慢时，窗口不会再卡住。",
            "“设置”页面更易阅读，弹出窗口的标题栏也更窄。",
        ],
    },
    {
        version: "0.1.3",
        date: "2026-11-02",
        en: [
            "Sections can pop out into their own windows, and the charts are steadier.",
            "The dashboard shows shares lost before the pool answered, and an answer that arrives late is still recorded.",
            "Your rig name no longer appears on the fee wallet's pool page.",
        ],
        zh: [
            "各个版块可以在单独的窗口中打开，图表也更平稳。",
            "仪表盘会显示矿池答复之前丢失的份额，迟到的答复也仍会被记录。",
            "您的矿机名称不再出现在矿池网站上开发者费用钱包地址的页面中。",
        ],
    },
    {
        version: "0.1.2",
        date: "2026-11-02",
        en: ["Checks for updates as soon as the app opens instead of 15 seconds later."],
        zh: ["应用一打开就检查更新，不再等到 15 秒之后。"],
    },
    {
        version: "0.1.1",
        date: "2026-11-02",
        en: [
            "Copy for support now creates a full support report with your private details hidden.",
            `Need help? Write to ${BUILD_SUPPORT_EMAIL}.`,
        ],
        zh: [
            "“复制支持报告”现在会生成完整的支持报告，并隐藏您的私人信息。",
            `需要帮助？请发送电子邮件至 ${BUILD_SUPPORT_EMAIL}。`,
        ],
    },
    {
        version: "0.1.0",
        date: "2026-11-01",
        en: ["First public release: mining on NVIDIA GeForce RTX 50 series GPUs, one-click signed updates, and GPU power settings."],
        zh: ["首个公开版本：在 NVIDIA GeForce RTX 50 系列显卡上挖矿、一键安装经过签名的更新，以及显卡功耗设置。"],
    },
];

// The lines of a release in the page's language; English where a release has no Chinese.
export function releaseLines(release, language) {
    return language === "zh" && release.zh?.length ? release.zh : release.en;
}

// Dotted versions part by part; a missing or unreadable part counts as 0. -1, 0 or 1.
export function compareVersions(a, b) {
    const pa = String(a ?? "").split(".");
    const pb = String(b ?? "").split(".");
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
        const x = Number(pa[i] ?? 0);
        const y = Number(pb[i] ?? 0);
        const d = (Number.isFinite(x) ? x : 0) - (Number.isFinite(y) ? y : 0);
        if (d !== 0) return d < 0 ? -1 : 1;
    }
    return 0;
}

// The releases newer than seen and not newer than current. Without a seen version only an
// update offers anything (the running release): a fresh installation starts quiet.
export function releasesToShow(seen, current, afterUpdate, releases = RELEASE_NOTES) {
    if (!current || current === seen) return [];
    if (seen) return releases.filter((r) => compareVersions(r.version, seen) > 0 && compareVersions(r.version, current) <= 0);
    return afterUpdate ? releases.filter((r) => r.version === current) : [];
}

// A store that fails reads as empty and ignores writes.
export function readSeenVersion(storage) {
    try {
        const v = storage?.getItem(SEEN_VERSION_KEY);
        return typeof v === "string" && v !== "" ? v : null;
    } catch {
        return null;
    }
}

function writeSeenVersion(storage, version) {
    try {
        storage?.setItem(SEEN_VERSION_KEY, version);
    } catch {
        // the notes are offered again at the next start
    }
}

// Start-up's offer of release notes. Without a version (support_info failed) the seen version
// stays; otherwise it moves to the running one, also when quiet (setup not finished yet).
export function checkWhatsNew(version, afterUpdate, quiet, { storage, show }) {
    if (typeof version !== "string" || version === "") return [];
    const releases = releasesToShow(readSeenVersion(storage), version, afterUpdate);
    writeSeenVersion(storage, version);
    if (releases.length === 0 || quiet) return [];
    show(releases);
    return releases;
}

// A native error as a sentence: first letter upper case and a full stop, unless it already ends
// a sentence (some native texts do, and ".." would read as a mistake).
export function errorSentence(text) {
    const s = String(text ?? "");
    const head = s.charAt(0).toUpperCase() + s.slice(1);
    return /[.!?。！？]$/.test(head) ? head : `${head}.`;
}

export const UPDATES_ZH = {
    "Automatic (match Windows)": "自动（跟随 Windows）",
    "Zolva Miner {latest} is required to keep mining. You have {current}.": "需要 Zolva Miner {latest} 才能继续挖矿。您当前的版本是 {current}。",
    "Zolva Miner {latest} is available. You have {current}.": "Zolva Miner {latest} 已发布。您当前的版本是 {current}。",
    "Update now": "立即更新",
    "Updating…": "正在更新…",
    "Try again": "重试",
    "Downloading and verifying the update. Zolva Miner will restart and carry on where it left off.": "正在下载并验证更新。Zolva Miner 将重新启动，并从中断的地方继续。",
};
