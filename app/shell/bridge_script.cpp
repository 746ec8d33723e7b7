/*
 * Supplies the JavaScript through which a page reaches the shell, kept as one raw string with a
 * single switch for console copying. In the script, post leads to send, which wraps command and
 * arguments as JSON, hands them to the zlv handler and turns the parsed reply into a resolved or
 * rejected promise. onResized first asks the shell for an id and files the callback under it;
 * __emit then passes resize events to the filed callbacks. The mouse handlers for the drag region
 * send their window commands through post as well.
 */
#include "app/shell/app.hpp"

namespace zlv::app::shell {
namespace {

// Runs at document start, before any script of the page. The reply of every message is the text
// {"ok": value} or {"err": text}; a rejection carries the text alone.
constexpr std::string_view BRIDGE = R"js((function () {
  'use strict';
  if (window.__ZLV__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  // With the console copied, the page's address and every command's arguments and outcome go
  // there too, so a display test can follow the real page without a page of its own.
  const copy = __COPY_CONSOLE__ && handlers && handlers.zlvconsole
    ? (text) => { try { handlers.zlvconsole.postMessage(text); } catch (e) {} } : null;
  const send = (cmd, args) => {
    if (!handlers || !handlers.zlv) return Promise.reject('the bridge is not available');
    const message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    return handlers.zlv.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw String(reply.err);
      return reply.ok;
    });
  };
  const shown = (v) => { try { return JSON.stringify(v === undefined ? null : v); } catch (e) { return String(v); } };
  const post = !copy ? send : (cmd, args) => {
    const call = 'info: invoke ' + String(cmd) + ' ' + shown(args === undefined ? {} : args);
    return send(cmd, args).then(
      (value) => { copy(call + ' -> ok ' + shown(value)); return value; },
      (e) => { copy(call + ' -> err ' + String(e)); throw e; });
  };
  if (copy) copy('info: page at ' + location.href);
  const listeners = new Map();
  const currentWindow = Object.freeze({
    minimize: () => post('plugin:window|minimize'),
    toggleMaximize: () => post('plugin:window|toggle_maximize'),
    close: () => post('plugin:window|close'),
    isMaximized: () => post('plugin:window|is_maximized'),
    startDragging: () => post('plugin:window|start_dragging'),
    onResized: (callback) => post('plugin:event|listen', { event: 'resized' }).then((id) => {
      listeners.set(id, callback);
      return () => { listeners.delete(id); return post('plugin:event|unlisten', { event: 'resized', id: id }); };
    }),
  });
  Object.defineProperty(window, '__ZLV__', {
    value: Object.freeze({
      invoke: (name, args) => post(name, args),
      window: currentWindow,
      __emit: (event, payload) => {
        if (event !== 'resized') return;
        for (const callback of listeners.values()) { try { callback({ event: event, payload: payload }); } catch (e) {} }
      },
    }),
    writable: false, configurable: false, enumerable: false,
  });
  // The page-drawn title bar: pressing and moving drags the window; a double press maximizes or
  // restores it. The drag starts only on movement, or the window manager's move would swallow
  // the second press.
  const inDragRegion = (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return false;
    return e.target.closest('[data-drag-region]') && !e.target.closest('button, a, input, select, textarea, [data-no-drag]');
  };
  let pressed = null;
  document.addEventListener('mousedown', (e) => {
    pressed = null;
    if (!inDragRegion(e)) return;
    e.preventDefault();
    if (e.detail === 2) post('plugin:window|internal_toggle_maximize').catch(() => {});
    else pressed = { x: e.screenX, y: e.screenY };
  });
  document.addEventListener('mousemove', (e) => {
    if (!pressed) return;
    if (!(e.buttons & 1)) { pressed = null; return; }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < 4) return;
    pressed = null;
    post('plugin:window|start_dragging').catch(() => {});
  });
  document.addEventListener('mouseup', () => { pressed = null; });
  if (copy) {
    for (const level of ['log', 'info', 'warn', 'error']) {
      const original = console[level].bind(console);
      console[level] = (...args) => { copy(level + ': ' + args.map((a) => typeof a === 'string' ? a : shown(a)).join(' ')); original(...args); };
    }
    window.addEventListener('error', (e) => copy('error: ' + e.message + ' (' + e.filename + ':' + e.lineno + ')'));
    window.addEventListener('unhandledrejection', (e) => copy('error: unhandled rejection: ' + String(e.reason)));
    // WebKit reports a refusal of the page's security policy only in its own console.
    document.addEventListener('securitypolicyviolation', (e) => copy('error: security policy violation: '
      + e.violatedDirective + ' refused ' + (e.blockedURI || 'inline') + ' (' + e.sourceFile + ':' + e.lineNumber + ')'));
    // Where the visible controls are (centre in the window, id, view, accessible name or title,
    // text), one line whenever that changes: a display test presses a control where this page drew
    // it, whatever the style sheet did to the layout.
    let layout = '';
    setInterval(() => {
      const seen = [];
      for (const el of document.querySelectorAll('button, select, summary, [role=menuitemradio]')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        seen.push([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), el.id || '',
          el.getAttribute('data-view') || '', el.getAttribute('aria-label') || el.getAttribute('title') || '',
          (el.textContent || '').trim()]);
      }
      const text = shown(seen);
      if (text !== layout) { layout = text; copy('info: layout ' + text); }
    }, 250);
  }
})();
)js";

}  // namespace

// Each call edits a fresh copy, so the constant stays unchanged and both variants can be made in
// one run. The script returns at once when window.__ZLV__ already exists, so a second run in the
// same page adds no second set of mouse listeners. Its window commands must also be listed in
// GuiCapability::grants, or they are not granted. A drag starts when horizontal and vertical
// travel add up to 4: moving 2 across and 1 down gives 3 and waits, one more step starts it.
std::string bridge_script(bool copy_console) {
    // The raw string ends at the first closing parenthesis followed by js and a double quote, so
    // the script itself must not contain that sequence.
    std::string script(BRIDGE);
    constexpr std::string_view marker = "__COPY_CONSOLE__";
    // Only the first occurrence is replaced, so the marker must stand in the script once, at the
    // switch, and not in a script comment above it. Without any marker, find returns npos and
    // replace throws std::out_of_range. With true, the script still copies nothing on a page that
    // has no zlvconsole handler, since the condition tests for it too; with false, copy is null
    // and post is send itself, so calls run without the reporting wrapper.
    script.replace(script.find(marker), marker.size(), copy_console ? "true" : "false");
    return script;
}

}  // namespace zlv::app::shell
