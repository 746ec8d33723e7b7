// The desktop shell as the page sees it, for the browser tests: the shell's own document-start
// script (its `__ZLV__` global and drag region) over a fake message transport, and behind that a
// miner model on the fixtures. Every call is checked against the IPC contract with the
// dispatcher's texts. Loaded by addInitScript; the rig calls `installFakeShell(config)` right
// after it, then runs the shell's script.
/* eslint-disable no-undef */
function installFakeShell(config) {
    const contract = config.contract;
    const fmt = (template, ...values) => values.reduce((t, v) => t.replace("{}", v), template);
    const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
    const fake = {
        calls: [],
        windowCalls: [],
        csp: [],
        contractErrors: [],
        held: new Map(),
        replies: clone(config.replies ?? {}),
        ui: clone(config.ui ?? { version: 1, selected_device: null, window: null }),
        state: clone(config.fixtures.state),
        catalog: clone(config.fixtures.devices),
        logs: clone(config.fixtures.logs.lines),
        events: clone(config.fixtures.events.events),
        metrics: config.fixtures.metrics,
        power: clone(config.fixtures.power),
        applied: [],
        external: Boolean(config.external),
        maximized: false,
    };
    window.__fake = fake;
    document.addEventListener("securitypolicyviolation", (e) => fake.csp.push(`${e.violatedDirective} ${e.blockedURI}`));

    const typeOk = {
        any: () => true,
        string: (v) => typeof v === "string",
        boolean: (v) => typeof v === "boolean",
        number: (v) => typeof v === "number" && Number.isFinite(v),
        uint: (v) => Number.isInteger(v) && v >= 0 && v <= 2 ** 64,
        uint32: (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff,
        int32: (v) => Number.isInteger(v) && v >= -(2 ** 31) && v <= 2 ** 31 - 1,
        array: (v) => Array.isArray(v),
    };
    function checkCall(name, args) {
        const entry = Object.prototype.hasOwnProperty.call(contract.commands, name) ? contract.commands[name] : null;
        if (!entry) return fmt(contract.errors.not_found, name);
        const obj = args !== null && typeof args === "object" ? args : {};
        for (const a of entry.args) {
            const v = obj[a.key];
            if (v === undefined || (v === null && a.type !== "any")) {
                if (a.required) return fmt(contract.errors.missing_key, name, a.key);
                continue;
            }
            if (!typeOk[a.type](v)) return fmt(contract.errors.wrong_type, name, a.key, contract.types[a.type]);
        }
        return null;
    }

    const running = () => fake.state.phase === "starting" || fake.state.phase === "mining";
    function setPhase(phase, line) {
        if (fake.state.phase !== phase) {
            fake.state.phase = phase;
            fake.state.revision += 1;
        }
        if (line) fake.logs.push(line);
    }
    const model = {
        ui_load: () => fake.ui,
        ui_save: ({ patch }) => {
            if (patch && typeof patch === "object" && !Array.isArray(patch)) for (const [k, v] of Object.entries(patch)) fake.ui[k] = v;
            return fake.ui;
        },
        api_state: () => fake.state,
        api_devices: () => fake.catalog,
        api_logs: ({ tail }) => ({ revision: fake.state.revision, phase: fake.state.phase, lines: fake.logs.slice(-Math.min(tail, 5000)) }),
        api_events: ({ since }) => ({ next: fake.events.reduce((m, e) => Math.max(m, e.seq), 0), events: fake.events.filter((e) => e.seq > since) }),
        api_metrics: () => fake.metrics,
        mining_start: () => {
            if (!running()) setPhase("mining", "mining start accepted");
            return fake.state;
        },
        mining_stop: () => {
            if (running()) setPhase("stopped", "mining stop accepted");
            return fake.state;
        },
        daemon_running: () => ({ running: running(), control: "http://127.0.0.1:9110" }),
        daemon_stop: () => {
            setPhase("idle");
            return { stopped: true };
        },
        daemon_start: () => {
            if (!fake.external) return { running: true };
            setPhase("mining", "mining start accepted");
            return { running: true, external: true, state: fake.state };
        },
        control_start: () => ({ external: fake.external }),
        set_gpu_paused: ({ stableId, paused }) => {
            const set = new Set(fake.state.paused_devices);
            if (paused) set.add(stableId);
            else set.delete(stableId);
            fake.state.paused_devices = [...set].sort();
            return null;
        },
        control_url: () => "http://127.0.0.1:9110",
        dev_fee_wallet: () => "zlv1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0s4y6ck5",
        log_folder_path: () => "/tmp/zolva/logs",
        open_log_folder: () => "/tmp/zolva/logs",
        support_info: () => ({ app_version: "0.1.7", os: "Linux" }),
        open_panel: () => null,
        minimize_to_tray: () => null,
        update_launch_state: () => ({ after_update: false, resume_mining: false }),
        gpu_telemetry: () => config.fixtures.telemetry,
        gpu_power_state: () => fake.power,
        // Every request is taken as sent; the reply names what was set, as the native side does.
        gpu_power_apply: ({ requests }) => {
            fake.applied.push(requests);
            const said = (r) => [
                r.power_limit_w !== null ? `power limit ${r.power_limit_w} W` : null,
                r.memory_clock_mhz !== null ? `memory clock ${r.memory_clock_mhz} MHz` : null,
                r.core_clock_cap_mhz !== null ? `core clock cap ${r.core_clock_cap_mhz} MHz` : null,
                r.core_offset_mhz !== null ? `core offset +${r.core_offset_mhz} MHz` : null,
            ].filter((m) => m !== null);
            return { boot: fake.power.boot ?? null, outcomes: requests.map((r) => ({ uuid: r.uuid, ok: true, messages: said(r) })) };
        },
        gpu_tune_start: () => null,
        gpu_tune_status: () => config.fixtures.tune,
        gpu_tune_cancel: () => null,
        update_check: () => ({ available: false, required: false, latest: "0.1.7", current: "0.1.7", notes: [], notes_zh: [] }),
        update_install: () => ({ restarting: true }),
    };
    fake.restartFeed = (events) => {
        fake.events = clone(events);
    };
    fake.hold = (name) => {
        if (!fake.held.has(name)) fake.held.set(name, []);
    };
    fake.release = (name) => {
        const waiting = fake.held.get(name) ?? [];
        fake.held.delete(name);
        for (const go of waiting) go();
    };
    fake.setReply = (name, reply) => {
        fake.replies[name] = reply;
    };
    fake.count = (name) => fake.calls.filter((c) => c.name === name).length;

    function invoke(name, args) {
        fake.calls.push({ name, args: clone(args), t: Date.now() });
        const bad = checkCall(name, args);
        if (bad) {
            fake.contractErrors.push(bad);
            return Promise.reject(bad);
        }
        const run = () => {
            const r = fake.replies[name];
            if (r && "error" in r) throw r.error;
            if (r && "value" in r) return clone(r.value);
            return clone(model[name](args ?? {}));
        };
        const answer = () => new Promise((resolve, reject) => {
            try {
                resolve(run());
            } catch (e) {
                reject(e);
            }
        });
        const delay = fake.replies[name]?.delayMs;
        const after = delay ? () => new Promise((r) => setTimeout(r, delay)).then(answer) : answer;
        if (fake.held.has(name)) return new Promise((go) => fake.held.get(name).push(go)).then(after);
        return after();
    }

    // The shell's window commands, as app/shell answers them for the main window.
    let listener = 0;
    const resized = () => window.__ZLV__?.__emit("resized", { width: 1080, height: 720 });
    const windowCommands = {
        "plugin:window|minimize": () => null,
        "plugin:window|toggle_maximize": () => { fake.maximized = !fake.maximized; setTimeout(resized, 0); return null; },
        "plugin:window|internal_toggle_maximize": () => { fake.maximized = !fake.maximized; setTimeout(resized, 0); return null; },
        "plugin:window|close": () => null,
        "plugin:window|is_maximized": () => fake.maximized,
        "plugin:window|start_dragging": () => null,
        "plugin:event|listen": () => ++listener,
        "plugin:event|unlisten": () => null,
    };
    function deliver(text) {
        const { cmd, args } = JSON.parse(text);
        if (cmd.startsWith("plugin:")) {
            const command = windowCommands[cmd];
            fake.windowCalls.push(cmd.slice(cmd.indexOf("|") + 1));
            return Promise.resolve(JSON.stringify(command ? { ok: command(args) } : { err: fmt(contract.errors.not_found, cmd) }));
        }
        return invoke(cmd, args).then((v) => JSON.stringify({ ok: v === undefined ? null : v }), (e) => JSON.stringify({ err: String(e) }));
    }

    // WebKit's script-message handler with reply, as the shell's script expects it; the rig
    // appends the shell's script after this one unless there is to be no bridge.
    if (!config.noBridge) window.webkit = { messageHandlers: { zlv: { postMessage: (text) => deliver(text) } } };
}