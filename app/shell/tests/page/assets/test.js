// The record's test page: an inline script above (for its hash), this script and a style sheet.
const status = document.getElementById('status');
window.__ZLV__?.invoke('ui_load').then(() => { status.textContent = 'Ready'; });
