// The desktop shell's global, `__ZLV__`, injected at document start: `invoke(name, args)`
// returning a Promise (a rejection carries the native text alone), and `window` with minimize,
// toggleMaximize, close, isMaximized and onResized. The page touches it only here.
export const NO_BRIDGE = "the Zolva Miner window bridge is not available";

export function shellObject() {
    const shell = globalThis.__ZLV__;
    return shell && typeof shell.invoke === "function" ? shell : null;
}

export function invokeCommand(name, args) {
    const shell = shellObject();
    if (!shell) return Promise.reject(NO_BRIDGE);
    try {
        return Promise.resolve(shell.invoke(name, args ?? {}));
    } catch (e) {
        return Promise.reject(e);
    }
}

export function currentWindow() {
    const win = shellObject()?.window;
    return win && typeof win === "object" ? win : null;
}

export function errorText(e) {
    if (typeof e === "string") return e;
    if (e instanceof Error) return e.message;
    return String(e);
}
