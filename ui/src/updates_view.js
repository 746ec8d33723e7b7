// The "What's new" dialog and the update banner on the document, with the periodic check and the
// install. Context as the Settings view's, plus language ("en" or "zh") and localStore() (the
// local storage, or null). Release notes, update notes and native errors only ever become text:
// the update notes come from the downloaded manifest.
import { errorText, shellObject } from "./bridge.js";
import { RELEASE_NOTES, checkWhatsNew, errorSentence, releaseLines } from "./updates.js";

// Page memory only: a reload forgets the put-aside version, and an install ends the page.
const updates = { installing: false, putAside: null, dialog: null, banner: null, returnFocus: null };

export const isInstalling = () => updates.installing;

function make(ctx, tag, props = {}, children = []) {
    const el = ctx.doc.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
        if (k === "className") el.className = v;
        else if (k === "text") el.textContent = v;
        else el.setAttribute(k, v);
    }
    el.append(...children);
    return el;
}

function buildDialog(ctx) {
    const { translate } = ctx;
    const close = make(ctx, "button", { type: "button", className: "primary", text: translate("Close") });
    const body = make(ctx, "div", { className: "whats-new-body" });
    const dialog = make(ctx, "div", { className: "wizard whats-new", role: "dialog", "aria-modal": "true", "aria-labelledby": "whatsNewTitle" }, [
        make(ctx, "h2", { id: "whatsNewTitle", text: translate("What's new") }),
        body,
        make(ctx, "div", { className: "wizard-actions" }, [close]),
    ]);
    const overlay = make(ctx, "div", { className: "overlay", id: "whatsNew" }, [dialog]);
    overlay.hidden = true;
    const hide = () => hideWhatsNew();
    close.addEventListener("click", hide);
    overlay.addEventListener("click", (e) => {
        if (e.target === overlay) hide();
    });
    overlay.addEventListener("keydown", (e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        hide();
    });
    ctx.doc.body.append(overlay);
    return { overlay, body, close };
}

export function hideWhatsNew() {
    const d = updates.dialog;
    if (!d || d.overlay.hidden) return;
    d.overlay.hidden = true;
    const back = updates.returnFocus;
    updates.returnFocus = null;
    if (back && back.isConnected && typeof back.focus === "function") back.focus();
}

export function showWhatsNew(ctx, releases) {
    if (!updates.dialog) updates.dialog = buildDialog(ctx);
    const d = updates.dialog;
    d.body.replaceChildren(...releases.map((r) => make(ctx, "section", { className: "whats-new-release" }, [
        make(ctx, "h3", { text: `Zolva Miner ${r.version}` }),
        make(ctx, "ul", {}, releaseLines(r, ctx.language).map((line) => make(ctx, "li", { text: line }))),
    ])));
    if (d.overlay.hidden) updates.returnFocus = ctx.doc.activeElement;
    d.overlay.hidden = false;
    d.body.scrollTop = 0;
    d.close.focus({ preventScroll: true });
}

function buildBanner(ctx) {
    const { translate, doc } = ctx;
    const text = make(ctx, "span", { className: "update-text" });
    const whatsNew = make(ctx, "button", { type: "button", className: "update-whats-new", "aria-expanded": "false", "aria-controls": "updateNotes", text: translate("What's new") });
    const install = make(ctx, "button", { type: "button", className: "update-install", text: translate("Update now") });
    const later = make(ctx, "button", { type: "button", className: "update-later", text: translate("Later") });
    const notes = make(ctx, "ul", { className: "update-notes", id: "updateNotes" });
    notes.hidden = true;
    const banner = make(ctx, "div", { className: "update-banner", id: "updateBanner", role: "status" }, [text, whatsNew, install, later, notes]);
    banner.hidden = true;
    whatsNew.addEventListener("click", () => {
        notes.hidden = !notes.hidden;
        whatsNew.setAttribute("aria-expanded", notes.hidden ? "false" : "true");
    });
    install.addEventListener("click", () => installUpdate(ctx));
    later.addEventListener("click", () => {
        updates.putAside = banner.dataset.version ?? null;
        banner.hidden = true;
    });
    const bar = doc.querySelector("header.topbar");
    if (bar) bar.after(banner);
    else doc.body.prepend(banner);
    return { banner, text, whatsNew, install, later, notes };
}

const lines = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);

export function showUpdate(ctx, summary) {
    const { translate } = ctx;
    const s = summary && typeof summary === "object" ? summary : {};
    if (s.available !== true) {
        if (updates.banner && !updates.installing) updates.banner.banner.hidden = true;
        return;
    }
    const required = s.required === true;
    const latest = String(s.latest ?? "");
    if (!required && latest === updates.putAside) return;
    if (!updates.banner) updates.banner = buildBanner(ctx);
    const b = updates.banner;
    b.banner.dataset.version = latest;
    b.banner.classList.toggle("required", required);
    b.later.hidden = required;
    const zh = lines(s.notes_zh);
    const notes = ctx.language === "zh" && zh.length > 0 ? zh : lines(s.notes);
    b.notes.replaceChildren(...notes.map((line) => make(ctx, "li", { text: line })));
    b.whatsNew.hidden = notes.length === 0;
    if (notes.length === 0) b.notes.hidden = true;
    b.whatsNew.setAttribute("aria-expanded", b.notes.hidden ? "false" : "true");
    const values = { latest, current: String(s.current ?? "") };
    b.text.textContent = required
        ? translate("Zolva Miner {latest} is required to keep mining. You have {current}.", values)
        : translate("Zolva Miner {latest} is available. You have {current}.", values);
    b.text.classList.remove("error");
    b.banner.hidden = false;
}

export async function installUpdate(ctx) {
    const b = updates.banner;
    if (!b || !shellObject() || updates.installing) return;
    const { translate } = ctx;
    updates.installing = true;
    b.install.disabled = true;
    b.install.textContent = translate("Updating…");
    b.later.hidden = true;
    b.text.classList.remove("error");
    b.text.textContent = translate("Downloading and verifying the update. Zolva Miner will restart and carry on where it left off.");
    try {
        await ctx.invoke("update_install");
    } catch (e) {
        updates.installing = false;
        b.install.disabled = false;
        b.install.textContent = translate("Try again");
        b.later.hidden = b.banner.classList.contains("required");
        b.text.textContent = errorSentence(errorText(e));
        b.text.classList.add("error");
    }
    // On success the program ends and its new version starts: nothing more to do here.
}

// One check; none while an install runs. A failure only reaches the console.
export async function checkForUpdate(ctx) {
    if (updates.installing) return;
    try {
        showUpdate(ctx, await ctx.invoke("update_check"));
    } catch (e) {
        console.warn("update check failed:", errorText(e));
    }
}

export function installUpdatesView(ctx) {
    Object.assign(ctx.hooks, {
        showUpdate: (summary) => showUpdate(ctx, summary),
        checkWhatsNew: (version, afterUpdate, quiet) =>
            checkWhatsNew(version, afterUpdate, quiet, { storage: ctx.localStore(), show: (releases) => showWhatsNew(ctx, releases) }),
    });
    ctx.doc.getElementById("whatsNewBtn")?.addEventListener("click", () => showWhatsNew(ctx, RELEASE_NOTES));
}
