// Notifications: at most four open, found again by their id, closed by time unless sticky.
const LIFETIME_MS = { success: 5000, info: 6000, warn: 9000, error: 10000 };
const MAX_OPEN = 4;
const FADE_MS = 180;
const records = new WeakMap();

export function closeNotification(el) {
    const rec = records.get(el);
    if (!rec || rec.closing) return;
    rec.closing = true;
    clearTimeout(rec.timer);
    el.classList.add("closing");
    setTimeout(() => el.remove(), FADE_MS);
}

function armTimer(el) {
    const rec = records.get(el);
    clearTimeout(rec.timer);
    rec.timer = null;
    if (rec.sticky || rec.closing) return;
    rec.timer = setTimeout(() => closeNotification(el), LIFETIME_MS[rec.kind] ?? 6000);
}

export function createNotifier(doc, translate) {
    return function notify(text, options = {}) {
        const container = doc.getElementById("notifications");
        if (!container) return undefined;
        const kind = options.kind ?? "info";
        const id = options.id;
        // Compared as data, never built into a selector: ids may hold quotes.
        let el = id === undefined ? null
            : [...container.querySelectorAll(".notification")].find((n) => n.dataset.id === String(id)) ?? null;
        if (!el) {
            el = doc.createElement("div");
            el.className = "notification";
            el.setAttribute("role", kind === "error" ? "alert" : "status");
            if (id !== undefined) el.dataset.id = String(id);
            const body = doc.createElement("div");
            body.className = "notification-body";
            const close = doc.createElement("button");
            close.type = "button";
            close.className = "notification-close";
            close.textContent = "×";
            close.setAttribute("aria-label", translate("Close"));
            close.addEventListener("click", () => {
                const rec = records.get(el);
                closeNotification(el);
                rec?.onClose?.();
            });
            el.append(body, close);
            records.set(el, { timer: null, closing: false });
            el.addEventListener("mouseenter", () => clearTimeout(records.get(el).timer));
            el.addEventListener("mouseleave", () => armTimer(el));
            container.append(el);
            const open = [...container.querySelectorAll(".notification")].filter((n) => !records.get(n)?.closing);
            if (open.length > MAX_OPEN) closeNotification(open[0]);
        }
        const rec = records.get(el);
        rec.kind = kind;
        rec.onClose = options.onClose;
        rec.sticky = Boolean(options.sticky);
        el.dataset.kind = kind;
        const body = el.querySelector(".notification-body");
        body.replaceChildren();
        if (options.title) {
            const b = doc.createElement("b");
            b.textContent = String(options.title);
            body.append(b);
        }
        body.append(doc.createTextNode(String(text)));
        armTimer(el);
        return el;
    };
}
