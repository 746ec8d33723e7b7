// A small page until the front-end is built: loads the settings through the bridge, shows them,
// and marks itself ready. Its buttons send a few of the program's commands and write each answer
// to the console as "invoke {name}: ok {json}" or "invoke {name}: err {text}". Opened as a panel
// (index.html?panel={id}) it names the panel.
const zlv = window.__ZLV__;
const status = document.getElementById('status');
const panel = new URLSearchParams(location.search).get('panel');
if (panel) document.querySelector('h1').textContent = 'Zolva Miner: ' + panel;

function invoke(name, args) {
  return zlv.invoke(name, args).then(
    (value) => console.info('invoke ' + name + ': ok ' + JSON.stringify(value === undefined ? null : value)),
    (error) => console.info('invoke ' + name + ': err ' + String(error)));
}

const commands = {
  connect: () => invoke('control_start'),
  state: () => invoke('api_state'),
  pause: () => invoke('set_gpu_paused', { stableId: 'PCI:0000:01:00.0', paused: true }),
  panel: () => invoke('open_panel', { panel: 'gpus', title: 'Your GPUs', width: 5000, height: 100 }),
  tray: () => invoke('minimize_to_tray'),
};
for (const [id, run] of Object.entries(commands)) document.getElementById(id).addEventListener('click', run);

for (const [id, action] of [['minimize', 'minimize'], ['maximize', 'toggleMaximize'], ['close', 'close']]) {
  document.getElementById(id).addEventListener('click', () => zlv.window[action]().catch((e) => console.error(e)));
}

function show(settings) {
  const list = document.getElementById('settings');
  list.replaceChildren();
  for (const key of Object.keys(settings).sort()) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = document.createElement('dd');
    dd.textContent = JSON.stringify(settings[key]);
    list.append(dt, dd);
  }
}

zlv.invoke('ui_load')
  .then((settings) => {
    show(settings && typeof settings === 'object' ? settings : {});
    status.textContent = 'Ready';
    document.body.dataset.ready = 'true';
    console.info('page ready ' + location.href);
  })
  .catch((error) => {
    status.textContent = "Couldn't load the settings: " + error;
    console.error('page failed: ' + error);
  });
