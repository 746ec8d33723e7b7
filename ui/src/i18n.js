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
    "Where your GPUs are searching": "您的显卡在哪里搜索",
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
    "Could not start the miner's status service: {error}": "无法启动挖矿程序的状态服务：{error}",
    "The miner's status service isn't answering. Close and reopen Zolva Miner. If that doesn't help, an older copy may still be running: end ZolvaMiner.exe in Task Manager.":
        "挖矿程序的状态服务没有响应。请关闭并重新打开 Zolva Miner。如果仍然无效，可能还有旧版本在运行：请在任务管理器中结束 ZolvaMiner.exe。",
    "ZLV GPU miner": "ZLV 显卡挖矿程序",
    " · revision ": " · 修订号 ",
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
        "仅适用于已经按图块发送目标的矿池。如果份额全部被拒绝，请切换回“缩放”。",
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
    "Power": "功耗",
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
    "GPUs and fee": "显卡与开发者费用",
    "Combined speed": "总速度",
    "Average load": "平均负载",
    "Ready": "就绪",
    "Waiting for pool": "等待矿池",
    "No readings": "无读数",
    "Monitoring only": "仅监控",
    "Not supported": "不支持",
    "Ready (untested model)": "就绪（未经测试的型号）",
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
        "设置每块显卡可以使用的功耗。上限越低，显卡温度越低、噪音越小，损耗也越少，但会损失一些速度。按下“应用”之前不会有任何改变。",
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
    "Limit the core speed (saves more power than the power limit alone)": "限制核心频率（比只设功耗上限更省电）",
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
    "core offset +{mhz} MHz": "核心频率偏移 +{mhz} MHz",
    "memory {mhz} MHz": "显存 {mhz} MHz",
    "slowed by the power limit": "受功耗上限限制而降速",
    "Driver default": "驱动默认值",
    "{mhz} MHz (driver default)": "{mhz} MHz（驱动默认值）",
    "NVIDIA GPU": "NVIDIA 显卡",
    "No GPU settings were changed.": "没有更改任何显卡设置。",
    "defaults restored": "已恢复默认值",
    "{gpu}: {detail}": "{gpu}：{detail}",
    "; ": "；",
    "{gpu}: not fully applied: {detail}": "{gpu}：未完全应用：{detail}",
    // The dashboard's figures, rows and notices.
    "avg {value}": "平均 {value}",
    "None lost before the pool": "没有份额在到达矿池前丢失",
    "{n} lost before the pool": "{n} 个份额在到达矿池前丢失",
    "{speed} per W": "{speed}/瓦",
    "No fee is taken on this computer: your payout wallet is the developer wallet.": "这台电脑不收取开发者费用：您的钱包地址就是开发者的钱包地址。",
    "Not charged": "不收取",
    "Nothing": "无",
    "{percent} of your work": "您工作量的 {percent}",
    "A little": "少量",
    "Raw ledger value: {n} work units.": "账本原始值：{n} 个工作单位。",
    "{online} of {total} reporting": "{total} 块中 {online} 块有读数",
    "{n} found": "找到 {n} 块",
    "your pool": "您的矿池",
    "Connected to {pool}.": "已连接到 {pool}。",
    "Connecting to {pool}…": "正在连接 {pool}…",
    "Ready. Press Start mining to begin.": "已就绪。按“开始挖矿”即可开始。",
    "Add your wallet address in Settings to start.": "请先在“设置”中填写您的钱包地址。",
    "Mining is running in the other Zolva Miner window with its existing settings.": "挖矿已在另一个 Zolva Miner 窗口中按其现有设置运行。",
    "Zolva Miner is still running in the system tray.": "Zolva Miner 仍在系统托盘中运行。",
    "Could not minimize: {error}": "无法最小化：{error}",
    "Stop request accepted by the other Zolva Miner window.": "另一个 Zolva Miner 窗口已接受停止请求。",
    "Couldn't change {gpu}: {error}": "无法更改 {gpu}：{error}",
    "Mining on {gpu}.": "{gpu} 正在挖矿。",
    "Stopped mining on {gpu}.": "{gpu} 已停止挖矿。",
    "this GPU is not supported by this version of Zolva Miner": "此版本的 Zolva Miner 不支持这块显卡",
    "the NVIDIA driver is not installed or could not be loaded": "NVIDIA 驱动程序未安装或无法加载",
    "the NVIDIA driver is too old; update it from nvidia.com": "NVIDIA 驱动程序版本过旧，请从 nvidia.com 更新",
    "this GPU model is not supported yet": "暂不支持这种显卡型号",
    "this GPU does not have enough video memory": "这块显卡的显存不足",
    "this GPU failed the miner's start-up self-check": "这块显卡未通过挖矿程序的启动自检",
    "the miner's GPU files do not match this version; reinstall Zolva Miner": "挖矿程序的显卡文件与此版本不符，请重新安装 Zolva Miner",
    "not supported ({reason})": "不支持（{reason}）",
    "No usable GPU": "没有可用的显卡",
    "Zolva Miner can't mine on this computer's GPU: {reason}.": "Zolva Miner 无法使用这台电脑的显卡挖矿：{reason}。",
    "unknown reason": "原因不明",
    "Zolva Miner couldn't detect your GPUs ({reason}). Make sure the NVIDIA driver is installed.":
        "Zolva Miner 无法检测到您的显卡（{reason}）。请确认已安装 NVIDIA 驱动程序。",
    "Connecting to the pool": "正在连接矿池",
    "Waiting for the pool to accept your login and send work.": "正在等待矿池接受登录并发送任务。",
    "Can't reach the pool": "无法连接矿池",
    "The pool ({pool}) hasn't accepted the login yet. Check your internet connection and your wallet address in Settings; the Logs tab shows the exact reason.":
        "矿池（{pool}）尚未接受登录。请检查网络连接以及“设置”中的钱包地址；“日志”页会显示具体原因。",
    "The pool hasn't accepted the login yet. Check your internet connection and your wallet address in Settings; the Logs tab shows the exact reason.":
        "矿池尚未接受登录。请检查网络连接以及“设置”中的钱包地址；“日志”页会显示具体原因。",
    "Share check unavailable": "份额检查不可用",
    "The miner double-checks every share before sending it, and that check isn't working. No shares are sent until it recovers.":
        "挖矿程序会在发送前复核每个份额，但这项检查目前无法工作。恢复之前不会发送任何份额。",
    "Developer fee interrupted": "开发者费用挖矿中断",
    "A developer-fee period was cut short and will be retried later. Your own mining is not affected.":
        "一次开发者费用挖矿时段提前结束，稍后会重试。您自己的挖矿不受影响。",
    "No shares accepted lately": "最近没有份额被接受",
    "The pool hasn't accepted a share in the last {minutes} minutes. If this keeps up, check the Logs tab.":
        "矿池在最近 {minutes} 分钟内没有接受任何份额。如果一直如此，请查看“日志”页。",
    "Miner notice": "挖矿程序提示",
    "GPU {n} · Bus {bus}": "显卡 {n} · 总线 {bus}",
    "The bus address matches nvidia-smi and HiveOS and stays with the slot the card is in.":
        "总线地址与 nvidia-smi 和 HiveOS 中显示的一致，并且与显卡所插的插槽绑定。",
    "Start mining on {gpu}.": "在 {gpu} 上开始挖矿。",
    "Stop mining on {gpu}. Your other GPUs keep mining.": "停止 {gpu} 的挖矿。您的其他显卡会继续挖矿。",
    "Rejected by the pool": "被矿池拒绝",
    "Late (stale)": "过期",
    "Sent twice (duplicate)": "重复发送",
    "Waiting for the pool": "等待矿池答复",
    "No answer from the pool": "矿池未答复",
    "Developer fee paid so far": "已支付的开发者费用",
    "Developer fee still owed": "尚欠的开发者费用",
    "Mining for the fee now": "正在为开发者费用挖矿",
    // The dashboard's tooltips.
    "How fast all your GPUs are working right now, added together. The pool estimates your speed from the shares it receives, so its number jumps around more and can differ, especially over short periods.":
        "您所有显卡当前的工作速度之和。矿池根据收到的份额估算您的速度，所以它的数字波动更大，也可能与这里不同，短时间内尤其如此。",
    "Starts mining on all your GPUs, except any you stopped with its own Stop button. If every GPU is stopped, this turns them all back on.":
        "在您所有的显卡上开始挖矿，用各自的“停止”按钮停下的显卡除外。如果所有显卡都已停止，则会全部重新开启。",
    "Stops mining on every GPU and disconnects from the pool. To stop just one GPU, use the Stop button on its row.":
        "停止所有显卡的挖矿并断开与矿池的连接。只想停止一块显卡时，请使用它所在行的“停止”按钮。",
    "Shares are proof of work your GPUs send to the pool. Each accepted share earns you part of the pool's rewards. Counted since mining started.":
        "份额是您的显卡发送给矿池的工作证明。每个被接受的份额都能为您赢得矿池奖励的一部分。从开始挖矿时起计数。",
    "Shares the pool turned down, that arrived too late, or that were sent twice, as a percentage of all shares the pool answered. These earn nothing. Under 1-2% is normal. The line below counts shares the pool never answered: ones not sent because their job had already ended or the connection was down, and ones it didn't answer in time. The pool never saw most of these, so they don't show up on its website.":
        "被矿池拒绝、到达过晚或重复发送的份额，占矿池已答复的全部份额的百分比。这些份额没有收益。低于 1-2% 属于正常。下面一行统计矿池从未答复的份额：因任务已结束或连接中断而未发送的，以及矿池没有及时答复的。矿池大多没有见过这些份额，所以它们不会出现在矿池网站上。",
    "How long mining has been running since it last started.": "自上次开始挖矿以来已运行的时长。",
    "Temperature of your hottest GPU. Below about 80 °C is comfortable for most cards; lower the power limit in Settings if it runs hotter.":
        "您最热的那块显卡的温度。对大多数显卡来说，低于 80 °C 左右都比较理想；如果温度更高，请在“设置”中降低功耗上限。",
    "Temperature of the hottest video memory (VRAM) chips. Mining works the memory hard, so this usually matters more than the GPU temperature. Up to about 90 °C is fine; above 100 °C, lower the memory speed or improve cooling. Shows N/A when the card or driver doesn't report it.":
        "最热的显存（VRAM）芯片的温度。挖矿让显存高负荷工作，所以它通常比显卡温度更重要。90 °C 左右以内没有问题；超过 100 °C 时，请降低显存频率或改善散热。显卡或驱动程序不报告时显示 N/A。",
    "Power all your GPUs are drawing right now, as reported by the NVIDIA driver. The rest of the computer is not included.":
        "NVIDIA 驱动程序报告的您所有显卡当前的功耗，不包括电脑的其他部分。",
    "Mining speed divided by GPU power draw: how much work you get for each watt. Higher is better. Use it to tune Settings, Power and clocks: try a lower core speed limit, wait a couple of minutes, and keep the setting with the best number at a speed you are happy with.":
        "挖矿速度除以显卡功耗：每瓦能完成多少工作。越高越好。可以用它来调整“设置”中的“功耗与频率”：试着降低核心频率上限，等几分钟，在您满意的速度下保留数值最好的设置。",
    "The graphics card's model name.": "显卡的型号名称。",
    "This GPU's mining speed right now.": "这块显卡当前的挖矿速度。",
    "This GPU's core temperature.": "这块显卡的核心温度。",
    "Temperature of this GPU's video memory (VRAM). Up to about 90 °C is fine. Shows N/A when the card or driver doesn't report it.":
        "这块显卡的显存（VRAM）温度。90 °C 左右以内没有问题。显卡或驱动程序不报告时显示 N/A。",
    "Fan speed as a percentage of its maximum.": "风扇转速占其最高转速的百分比。",
    "Power this GPU is drawing right now.": "这块显卡当前的功耗。",
    "This GPU's speed divided by its power draw. Higher is better. Compare cards, or compare one card before and after changing its settings.":
        "这块显卡的速度除以其功耗。越高越好。可以比较不同的显卡，或比较同一块显卡改设置前后的数值。",
    "How busy the GPU is. Close to 100% while mining is normal.": "显卡的繁忙程度。挖矿时接近 100% 属于正常。",
    "Shares from this GPU that the pool accepted.": "这块显卡被矿池接受的份额。",
    "Shares from this GPU the pool turned down as invalid. They earn nothing. One now and then is normal; a steady stream means something is wrong, so check the Logs tab.":
        "这块显卡被矿池判为无效而拒绝的份额。这些份额没有收益。偶尔出现一个属于正常；持续不断则说明出了问题，请查看“日志”页。",
    "Shares that reached the pool after it had already moved on to new work (also called stale). They earn nothing. A few are normal, more on a slow connection.":
        "矿池已转向新任务之后才到达的份额（也称过期份额）。这些份额没有收益。少量属于正常，网络较慢时会更多。",
    "Mining: this GPU is working for you right now. Stopped: you turned this GPU off; the others keep going. Ready: it will mine when you press Start mining. Waiting for pool: the connection dropped and the miner is reconnecting. Hover over Not supported to see why.":
        "挖矿中：这块显卡正在为您工作。已停止：您关闭了这块显卡，其他显卡继续工作。就绪：按下“开始挖矿”后就会挖矿。等待矿池：连接已断开，挖矿程序正在重新连接。将指针悬停在“不支持”上可查看原因。",
    "Start or stop mining on one GPU without touching the others. Zolva Miner remembers your choice. Starting a GPU while mining is off starts mining; stopping the last running GPU stops mining.":
        "单独开始或停止一块显卡的挖矿，不影响其他显卡。Zolva Miner 会记住您的选择。未在挖矿时开启一块显卡会开始挖矿；停止最后一块运行中的显卡会停止挖矿。",
    "Combined mining speed over the time range you picked above the charts. Point at a chart to see the value at that moment.":
        "在图表上方所选时间范围内的总挖矿速度。指向图表可查看该时刻的数值。",
    "Temperature of your hottest GPU over the time range you picked above the charts. Point at a chart to see the value at that moment.":
        "在图表上方所选时间范围内您最热的那块显卡的温度。指向图表可查看该时刻的数值。",
    "Temperature of your hottest video memory (VRAM) over the time range you picked above the charts. Point at a chart to see the value at that moment.":
        "在图表上方所选时间范围内您最热的显存（VRAM）的温度。指向图表可查看该时刻的数值。",
    "Total GPU power draw over the time range you picked above the charts. Point at a chart to see the value at that moment.":
        "在图表上方所选时间范围内的显卡总功耗。指向图表可查看该时刻的数值。",
    "Mining speed per watt over the time range you picked above the charts. Change a setting and watch this line to see whether it helped. Point at a chart to see the value at that moment.":
        "在图表上方所选时间范围内每瓦的挖矿速度。更改设置后观察这条曲线，就能看出是否有帮助。指向图表可查看该时刻的数值。",
    "The mining pool you are connected to. A pool combines many miners' work and splits the rewards, so you get paid steadily instead of only when you find a whole block yourself.":
        "您连接的矿池。矿池汇集众多矿工的工作并分配奖励，因此您能稳定地获得收益，而不是只在自己找到整个区块时才有收益。",
    "The exact pool server and port the miner connects to.": "挖矿程序连接的矿池服务器和端口。",
    "The number of the newest block on the Zolva blockchain, the one your GPUs are building on. It goes up each time anyone finds a new block.":
        "Zolva 区块链上最新区块的编号，也就是您的显卡正在其上工作的区块。每当有人找到新区块，它就会加一。",
    "Time since the pool last sent fresh work. It sends new work when a block is found or the job changes, so a few minutes without new work is normal.":
        "距离矿池上次发送新任务的时间。矿池在找到区块或任务变化时发送新任务，所以几分钟没有新任务属于正常。",
    "Shares the pool accepted since mining started. These are what you get paid for.": "自开始挖矿以来矿池接受的份额。您的收益就来自这些份额。",
    "Shares the pool said were invalid. They earn nothing. If this keeps climbing, check the Logs tab.":
        "矿池判为无效的份额。这些份额没有收益。如果这个数字不断增加，请查看“日志”页。",
    "Shares that reached the pool after it had switched to new work. They earn nothing. A few are normal.":
        "矿池切换到新任务之后才到达的份额。这些份额没有收益。少量属于正常。",
    "Shares the pool had already received. This should stay at 0.": "矿池已经收到过的份额。这个数字应当保持为 0。",
    "Shares sent that the pool hasn't answered yet. Usually 0 or 1.": "已发送但矿池尚未答复的份额。通常为 0 或 1。",
    "Shares your GPUs found that were never sent, because the pool had already moved on to new work or the connection was briefly down. The pool never saw them. A few are normal.":
        "您的显卡找到但从未发送的份额，原因是矿池已转向新任务，或连接曾短暂中断。矿池从未见过这些份额。少量属于正常。",
    "Shares sent that the pool didn't answer within 30 seconds, often while it was switching blocks. If it answers later, the share moves to the right row above.":
        "已发送但矿池在 30 秒内没有答复的份额，通常发生在矿池切换区块时。如果矿池之后答复了，该份额会移到上方相应的行。",
    "Total speed of all your GPUs; the same as the big number at the top.": "您所有显卡的总速度，与顶部的大数字相同。",
    "The average of every GPU's load. Close to 100% means your GPUs are fully used.": "所有显卡负载的平均值。接近 100% 表示您的显卡已被充分利用。",
    "The part of all your accepted work that went to the developers, counted across every session on this computer. It settles near 1% over time.":
        "在您所有被接受的工作中归开发者所有的部分，按这台电脑上的所有挖矿时段累计。随着时间推移，它会稳定在 1% 左右。",
    "How much of the 1% fee hasn't been paid yet, as a share of your accepted work. It is paid off during the next fee period, which runs at most once every 15 minutes.":
        "1% 开发者费用中尚未支付的部分，以占您被接受工作量的比例表示。它会在下一个开发者费用时段中付清，这种时段最多每 15 分钟出现一次。",
    "Yes during the short periods when the miner works for the developers. Shares found then are credited to the developers' pool account, not yours.":
        "在挖矿程序为开发者工作的短暂时段内显示“是”。这期间找到的份额记入开发者的矿池账户，而不是您的账户。",
    // The mining view.
    "A guessing game: your GPU makes trillions of guesses a second, hunting rare winners.": "一场猜数游戏：您的显卡每秒进行数万亿次猜测，寻找稀有的中奖答案。",
    "Your GPU tries trillions of answers every second.": "您的显卡每秒尝试数万亿个答案。",
    "Only a rare few are good enough to count.": "只有极少数足以计数。",
    "The miner double-checks it, then sends it to the pool.": "挖矿程序复核后，再把它发送给矿池。",
    "Every share the pool accepts counts toward your pay.": "矿池接受的每个份额都会计入您的收益。",
    "Each yellow dot is one share. It moves along the line as it's found, checked and sent, waits at \"Sent to pool\" while the pool decides, then turns green if it's accepted (red if turned down, grey if too late or unanswered). Teal dots are new work from the pool. The words under each dot say what it's doing.":
        "每个黄点代表一个份额。它随着被找到、检查和发送沿线移动，在矿池判定期间停在“已发送到矿池”处，被接受后变成绿色（被拒绝为红色，过期或未答复为灰色）。青色的点是矿池发来的新任务。每个点下方的文字说明它正在做什么。",
    "The pool hands out the puzzle to work on. New work arrives whenever the network moves on to a new block.": "矿池分发要解的谜题。每当网络进入新区块，就会有新任务到达。",
    "Your GPUs make guesses as fast as they can. This is your mining speed.": "您的显卡尽可能快地进行猜测。这就是您的挖矿速度。",
    "A guess good enough to count as a share. Rare: the luck chart below shows how rare.": "足以算作份额的猜测。这很稀有：下方的运气图表显示有多稀有。",
    "Before sending, the miner checks every share with the official Zolva checker, so the pool never gets a bad one.": "发送之前，挖矿程序会用官方的 Zolva 校验程序检查每个份额，因此矿池永远不会收到错误的份额。",
    "Shares sent to the pool.": "已发送到矿池的份额。",
    "The pool's answer. Accepted shares are what you get paid for.": "矿池的答复。您的收益来自被接受的份额。",
    "Timeline of new work and shares; point at a mark for details": "新任务和份额的时间线；指向标记可查看详情",
    "Where on that GPU's search map below the share was found.": "该份额是在下方那块显卡的搜索图上哪个位置找到的。",
    "How much rarer the guess was than it needed to be. It's just for fun: every accepted share counts the same.": "这次猜测比所需的稀有多少倍。这只是为了好玩：每个被接受的份额价值都一样。",
    "How long the pool took to answer.": "矿池答复所用的时间。",
    "Shares from the last 15 minutes, by how lucky each was": "最近 15 分钟的份额，按各自的运气排列",
    "Found a share": "找到份额",
    "Failed the check, not sent": "未通过检查，未发送",
    "Couldn't be sent": "无法发送",
    "Accepted in {seconds} s": "{seconds} 秒后被接受",
    "Checked": "已检查",
    "Checking it": "正在检查",
    "Sending to the pool": "正在发送到矿池",
    "{n} minute": "{n} 分钟",
    "{n} minutes": "{n} 分钟",
    "{n} hour": "{n} 小时",
    "{n} hours": "{n} 小时",
    "{n} day": "{n} 天",
    "{n} days": "{n} 天",
    "{n} week": "{n} 周",
    "{n} weeks": "{n} 周",
    "{n} month": "{n} 个月",
    "{n} months": "{n} 个月",
    "{n} year": "{n} 年",
    "{n} years": "{n} 年",
    "{n} seconds": "{n} 秒",
    "Found {when}": "{when}找到",
    "Found by GPU {gpu} {when}": "显卡 {gpu} {when}找到",
    "Mythic find: rare enough to be a whole block!": "神话级发现：稀有到足以成为一个完整的区块！",
    "{tier} find: just good enough to count.": "{tier}级发现：刚好足以计数。",
    "{tier} find: {n} times rarer than it needed to be.": "{tier}级发现：比所需的稀有 {n} 倍。",
    "Sent to the pool, waiting for its answer.": "已发送到矿池，正在等待答复。",
    "Checked and about to be sent.": "已检查，即将发送。",
    "The pool answered late after {seconds} s, once the miner had stopped waiting: {answer}. It still counts toward your pay.":
        "矿池在 {seconds} 秒后才答复，此时挖矿程序已不再等待：{answer}。它仍会计入您的收益。",
    "The pool answered late after {seconds} s, once the miner had stopped waiting: {answer}.":
        "矿池在 {seconds} 秒后才答复，此时挖矿程序已不再等待：{answer}。",
    "Accepted by the pool in {seconds} s. It counts toward your pay.": "矿池用时 {seconds} 秒接受了该份额。它会计入您的收益。",
    "Pool's answer: {outcome}.": "矿池的答复：{outcome}。",
    "Accepted by the pool. It counts toward your pay.": "已被矿池接受。它会计入您的收益。",
    "Rejected by the pool, so it doesn't count toward your pay.": "已被矿池拒绝，因此不计入您的收益。",
    "Reached the pool after it had moved on to new work, so it didn't count.": "到达时矿池已转向新任务，因此没有计入。",
    "The pool already had this one, so it didn't count twice.": "矿池已经收到过这个份额，因此不会重复计入。",
    "The pool never answered.": "矿池始终没有答复。",
    "Couldn't be sent to the pool.": "无法发送到矿池。",
    "Didn't pass the miner's own safety check, so it wasn't sent.": "未通过挖矿程序自身的安全检查，因此没有发送。",
    "Spot in the search grid: row {row}, column {col}.": "在搜索网格中的位置：第 {row} 行，第 {col} 列。",
    "Pool sent new work {when}": "矿池{when}发送了新任务",
    "At {time}. Your GPUs switch to new work as soon as it arrives.": "{time} 到达。新任务一到，您的显卡就会立即切换过去。",
    "accepted": "已接受",
    "{n} rejected": "{n} 个被拒绝",
    "{n} late or unanswered": "{n} 个过期或未答复",
    "pieces of work; newest {when}": "个任务；最新：{when}",
    "pieces of work so far": "个任务（迄今）",
    "1 GPU guessing": "1 块显卡正在猜测",
    "{n} GPUs guessing": "{n} 块显卡正在猜测",
    "good enough to count": "个足以计数",
    "passed; {n} failed": "个通过；{n} 个未通过",
    "all passed": "全部通过",
    "shares sent": "个份额已发送",
    "{n} share found": "找到 {n} 个份额",
    "{n} shares found": "找到 {n} 个份额",
    "{n} accepted": "{n} 个被接受",
    "{n} waiting": "{n} 个等待中",
    "{n} piece of new work": "{n} 个新任务",
    "{n} pieces of new work": "{n} 个新任务",
    "{range}: {summary}.": "{range}：{summary}。",
    ", ": "，",
    "{sentence} {next}": "{sentence}{next}",
    "GPU {n}": "显卡 {n}",
    "accepted in {seconds} s": "{seconds} 秒后被接受",
    "waiting for the pool": "等待矿池答复",
    "{tier} · {luck}": "{tier} · {luck}",
    "Shares are rare, so this can take a few minutes.": "份额很稀有，所以可能需要几分钟。",
    "The square is every guess this GPU tries, searched top to bottom. The glowing sweep is slowed {n}× so you can see it. Dots are real finds, placed where they were found, in their quality colour.":
        "这个方块代表这块显卡尝试的全部猜测，从上到下依次搜索。发光的扫描线放慢了 {n} 倍，方便您看清。圆点是真实的发现，标在它们被找到的位置，颜色表示品质。",
    "The square is every guess this GPU tries, searched top to bottom. Dots are real finds, placed where they were found, in their quality colour.":
        "这个方块代表这块显卡尝试的全部猜测，从上到下依次搜索。圆点是真实的发现，标在它们被找到的位置，颜色表示品质。",
    "{n} times": "{n} 遍",
    "Shares show up here as your GPUs find them.": "您的显卡找到份额后，会显示在这里。",
    "Each dot is a share. Only about 1 guess in {n} is good enough, so at your current speed you find one about every {every} on average. Like loot, finds come in qualities: about half are Common, a quarter Uncommon, and each tier up is rarer still. Every accepted share counts the same; hollow rings are ones the pool didn't count.":
        "每个圆点是一个份额。大约每 {n} 次猜测中只有 1 次足够好，所以按您当前的速度，平均大约每 {every} 找到一个。和游戏里的战利品一样，发现也分品质：大约一半是普通，四分之一是优秀，每高一档就更稀有。每个被接受的份额价值都一样；空心圆环是矿池没有计入的份额。",
    "A Mythic find, one that clears the red block line, would be a whole new block for the pool. That's about {times} rarer than a share: at your speed alone, about once every {wait}.":
        "神话级发现，也就是越过红色区块线的发现，会为矿池带来一个完整的新区块。它比一个份额稀有约 {times}：仅凭您的速度，大约每 {wait}出现一次。",
    "row {row}, column {col}": "第 {row} 行，第 {col} 列",
    "{outcome} (late)": "{outcome}（答复过晚）",
    "block": "区块",
    "Start mining to see where your GPUs are searching.": "开始挖矿后即可看到您的显卡在哪里搜索。",
    "No shares answered yet. They appear here as the pool replies.": "还没有已答复的份额。矿池答复后会显示在这里。",
    // The logs view.
    "Copied a support report with {n} log line. Wallet addresses, your worker name, and your Windows user name are hidden.":
        "已复制支持报告，含 {n} 行日志。钱包地址、您的矿机名称和 Windows 用户名均已隐藏。",
    "Copied a support report with {n} log lines. Wallet addresses, your worker name, and your Windows user name are hidden.":
        "已复制支持报告，含 {n} 行日志。钱包地址、您的矿机名称和 Windows 用户名均已隐藏。",
    "200 lines": "200 行",
    "500 lines": "500 行",
    "1,000 lines": "1,000 行",
    "5,000 lines": "5,000 行",
    "Show": "显示内容",
    "Normal messages and up": "普通消息及以上",
    "Debug and up": "调试及以上",
    "Trace and up": "跟踪及以上",
    "Copies a support report: app and Windows version, GPUs, miner status, and the shown log lines. Wallet addresses, your worker name, and your Windows user name are hidden.":
        "复制一份支持报告：应用和 Windows 版本、显卡、挖矿程序状态以及当前显示的日志。钱包地址、您的矿机名称和 Windows 用户名均已隐藏。",
    // Settings and the address checks.
    "Payout and pool": "收款与矿池",
    "Your ZLV wallet address": "您的 ZLV 钱包地址",
    "Where your mining rewards are paid. Only paste your public address; never a seed phrase or private key.":
        "您的挖矿奖励将支付到这里。只粘贴您的公开地址，切勿粘贴助记词或私钥。",
    "Shown on the pool's website. Give each rig its own name.": "显示在矿池网站上。请为每台矿机取一个不同的名称。",
    "Server": "服务器",
    "Pick the one closest to you. A nearer server gets new work to your GPUs sooner, so fewer shares arrive too late.":
        "请选择离您最近的服务器。服务器越近，新任务就越快送达您的显卡，过期的份额也就越少。",
    "Pool address": "矿池地址",
    "Copy it from your pool's website. It usually starts with stratum+tcp://.": "请从矿池网站复制。它通常以 stratum+tcp:// 开头。",
    "Advanced": "高级",
    "Share difficulty mode": "份额难度模式",
    "Save": "保存",
    "App": "应用",
    "These save as soon as you change them.": "这些设置一经更改即会保存。",
    "Language": "语言",
    "Show speeds in": "速度显示单位",
    "Refresh every (seconds)": "刷新间隔（秒）",
    "Minimize to the system tray when mining starts": "开始挖矿时最小化到系统托盘",
    "Enter your ZLV wallet address (it starts with zlv1p).": "请输入您的 ZLV 钱包地址（以 zlv1p 开头）。",
    "That looks like a seed phrase. Never paste a recovery phrase or private key here; enter only your public ZLV wallet address.":
        "这看起来像是助记词。切勿在这里粘贴助记词或私钥；只需输入您公开的 ZLV 钱包地址。",
    "A payout address cannot contain spaces.": "钱包地址不能包含空格。",
    "That address is too long. Copy it again from your wallet.": "这个地址太长了。请重新从钱包中复制。",
    "Mixed upper and lower case isn't allowed. Use all lowercase.": "地址不能混用大小写字母，请全部使用小写。",
    "That doesn't look like a ZLV address. It should start with zlv1p.": "这看起来不像 ZLV 地址。它应当以 zlv1p 开头。",
    "That isn't a ZLV address. ZLV addresses start with zlv1p.": "这不是 ZLV 地址。ZLV 地址以 zlv1p 开头。",
    "The address contains a character that can't appear in a ZLV address. Check for typos.": "地址中含有 ZLV 地址里不可能出现的字符。请检查是否有输入错误。",
    "That address is too short. Copy it again from your wallet.": "这个地址太短了。请重新从钱包中复制。",
    "There is a typo somewhere in this address. Copy it again from your wallet.": "这个地址中有输入错误。请重新从钱包中复制。",
    "Use your ZLV payout address, which starts with zlv1p.": "请使用以 zlv1p 开头的 ZLV 钱包地址。",
    "That address is the wrong length. Copy it again from your wallet.": "这个地址的长度不对。请重新从钱包中复制。",
    "Enter the pool address.": "请输入矿池地址。",
    "The pool address cannot contain spaces.": "矿池地址不能包含空格。",
    "The pool address should start with stratum+tcp://.": "矿池地址应当以 stratum+tcp:// 开头。",
    "The pool address is missing the server name.": "矿池地址缺少服务器名称。",
    "The pool address is missing the port, for example :7048 at the end.": "矿池地址缺少端口，例如末尾的 :7048。",
    "Use the form stratum+tcp://server:port, with nothing after the port.": "请使用 stratum+tcp://服务器:端口 的格式，端口后面不要再有其他内容。",
    "The IPv6 address is not closed.": "IPv6 地址缺少右方括号。",
    "Bracket an IPv6 host, for example [::1]:3333.": "IPv6 主机需要用方括号括起来，例如 [::1]:3333。",
    "The server name contains characters that aren't allowed.": "服务器名称中含有不允许的字符。",
    "The port must be between 1 and 65535.": "端口必须在 1 到 65535 之间。",
    "Encrypted (stratum+ssl) pool addresses aren't supported yet; use the stratum+tcp address instead.":
        "暂不支持加密（stratum+ssl）的矿池地址，请改用 stratum+tcp 地址。",
    "The rig name is too long (256 characters at most).": "矿机名称太长（最多 256 个字符）。",
    "The rig name contains a character that isn't allowed.": "矿机名称中含有不允许的字符。",
    "Enter your pool's address, or pick a pool from the list.": "请输入矿池地址，或从列表中选择一个矿池。",
    "Choose Scaled or Direct.": "请选择“缩放”或“直接”。",
    "Fix the fields marked in red, then save again.": "请修正标为红色的字段，然后再次保存。",
    "Could not save settings: {error}": "无法保存设置：{error}",
    "Settings saved. {warning}": "设置已保存。{warning}",
    "Settings saved.": "设置已保存。",
    "Could not save: {error}": "无法保存：{error}",
    "Saved.": "已保存。",
    "Zolva Miner has a 1% developer fee. Every so often it mines for the developers for a few minutes, until 1% of the work the pool accepted from you is covered. Rejected and stale shares are not charged.":
        "Zolva Miner 收取 1% 的开发者费用。它每隔一段时间会为开发者挖矿几分钟，直到补足矿池从您这里接受的工作量的 1%。被拒绝和过期的份额不收费。",
    // The first-run wizard.
    "Set up mining": "设置挖矿",
    "Step 1 of 2": "第 1 步，共 2 步",
    "Step {step} of 2": "第 {step} 步，共 2 步",
    "Rewards are paid to this address. It starts with zlv1p. Zolva Miner never asks for your seed phrase or private key. The rig name is how this computer shows up on the pool's website.":
        "奖励将支付到这个地址，它以 zlv1p 开头。Zolva Miner 绝不会向您索要助记词或私钥。矿机名称是这台电脑在矿池网站上显示的名称。",
    "Before you start": "开始之前",
    "Mining uses your GPU and electricity and produces heat. You choose when to start and can stop mining at any time.":
        "挖矿会占用您的显卡、消耗电力并产生热量。何时开始由您决定，您也可以随时停止挖矿。",
    "During developer-fee mining, a random installation ID is sent to the pool as the worker name so the developers can count active installations.":
        "在为开发者费用挖矿期间，会把一个随机的安装 ID 作为矿机名称发送给矿池，以便开发者统计活跃的安装数量。",
    "Start mining now": "立即开始挖矿",
    "Later": "以后再说",
    "Back": "上一步",
    "Next": "下一步",
    "Finish setup": "完成设置",
    "You can finish setup any time from Settings.": "您可以随时在“设置”中完成首次设置。",
    "Could not save setup: {error}": "无法保存首次设置：{error}",
    "Setup complete.": "首次设置已完成。",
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
    "Live from your miner · point at anything for detail": "来自挖矿程序的实时画面 · 指向任意位置查看详情",
    "Guess": "猜测",
    "Find a share": "找到份额",
    "Check and send": "检查并发送",
    "Get paid": "获得收益",
    "1. Pool sends work": "1. 矿池发送任务",
    "2. GPUs guess": "2. 显卡猜测",
    "3. Share found": "3. 找到份额",
    "4. Double-checked": "4. 已复核",
    "5. Sent to pool": "5. 已发送到矿池",
    "6. Pool's answer": "6. 矿池的答复",
    "Latest shares": "最新份额",
    "When": "时间",
    "Where": "位置",
    "Luck": "运气",
    "Result": "结果",
    "Pool replied in": "矿池答复用时",
    "How far back to show": "显示的时间范围",
    "Last 15 minutes": "最近 15 分钟",
    "Since the app opened": "自应用打开以来",
    "Point at a dot for details": "指向圆点查看详情",
    "Newest find": "最新发现",
    "Finds in the last 15 minutes": "最近 15 分钟的发现",
    "Whole map searched": "整张图已搜索",
    "One pass takes": "搜索一遍用时",
    "None yet": "暂无",
    "Common": "普通",
    "Uncommon": "优秀",
    "Rare": "稀有",
    "Epic": "史诗",
    "Legendary": "传说",
    "Mythic": "神话",
    "Too late": "过期",
    "Sent twice": "重复发送",
    "No answer": "无答复",
    "Not sent": "未发送",
    "Failed the check": "未通过检查",
    "Just enough": "刚好足够",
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
    "Copy for support": "复制支持报告",
    "Open log folder": "打开日志文件夹",
    "No log lines yet.": "暂无日志。",
    "No lines match the filter.": "没有符合筛选条件的行。",
    "Opened {path}": "已打开 {path}",
    "Could not copy the support report: {error}": "无法复制支持报告：{error}",
    "Could not open the log folder: {error}": "无法打开日志文件夹：{error}",
    "Could not open the folder. Log folder: {path}": "无法打开该文件夹。日志文件夹：{path}",
    "Only about 1 guess in {n} is good enough to count.": "大约每 {n} 次猜测中只有 1 次足以计数。",
});
