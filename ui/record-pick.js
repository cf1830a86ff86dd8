// The recording area page. One page serves more than one window; each window's label chooses what the page does
// there, so a new use of the page is one more entry in MODES. A classic script: the bridge is handed only to a
// script that is running as the document's current script, which a module never is.
const bridge = window.__QUILL__;

function showRing() {
  document.getElementById('ring').hidden = false;
}

// Smaller than this (in points) is no recording area; the core refuses it too.
const MINIMUM = 8;

// Every key the page saw, for whoever looks at the page (the keyboard reaches it even when the core watches Esc).
function noteKey(event) {
  document.body.dataset.lastKey = event.key;
}

function cancelPick() {
  bridge.invoke('shot_record_pick_cancel').catch(() => {});
}

function confirmPick(rect) {
  bridge.invoke('shot_record_pick_confirm', { x: rect.x, y: rect.y, w: rect.w, h: rect.h }).catch(() => {});
}

function place(element, rect) {
  element.style.left = `${rect.x}px`;
  element.style.top = `${rect.y}px`;
  element.style.width = `${rect.w}px`;
  element.style.height = `${rect.h}px`;
}

// Region mode: drag a rectangle, then Enter or the button confirms; Esc or a right click cancels.
function pickRegion() {
  const selection = document.getElementById('selection');
  const bar = document.getElementById('pick-bar');
  const hint = document.getElementById('pick-hint');
  let start = null;
  let rect = null;
  hint.hidden = false;

  function update(event) {
    const x = Math.min(start.x, event.clientX);
    const y = Math.min(start.y, event.clientY);
    rect = { x, y, w: Math.abs(event.clientX - start.x), h: Math.abs(event.clientY - start.y) };
    place(selection, rect);
    selection.hidden = false;
  }

  document.addEventListener('mousedown', (event) => {
    if (event.button === 2) return;
    if (bar.contains(event.target)) return;
    start = { x: event.clientX, y: event.clientY };
    rect = null;
    bar.hidden = true;
    hint.hidden = true;
    selection.hidden = true;
  });
  document.addEventListener('mousemove', (event) => {
    if (start) update(event);
  });
  document.addEventListener('mouseup', (event) => {
    if (!start) return;
    update(event);
    start = null;
    if (rect.w < MINIMUM || rect.h < MINIMUM) {
      selection.hidden = true;
      rect = null;
      hint.hidden = false;
      return;
    }
    bar.style.left = `${rect.x}px`;
    bar.style.top = `${Math.min(rect.y + rect.h + 8, window.innerHeight - 40)}px`;
    bar.hidden = false;
  });
  document.getElementById('pick-confirm').addEventListener('click', () => {
    if (rect) confirmPick(rect);
  });
  document.getElementById('pick-cancel').addEventListener('click', cancelPick);
  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    cancelPick();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && rect) confirmPick(rect);
  });
}

// Window mode: the windows the core lists are outlined; the one under the pointer is highlighted, a click chooses it.
async function pickWindow() {
  const highlight = document.getElementById('selection');
  const hint = document.getElementById('pick-hint');
  hint.textContent = '点击要录制的窗口，Esc 取消';
  hint.hidden = false;
  let windows = [];
  try {
    windows = await bridge.invoke('shot_record_pick_windows');
  } catch (error) {
    hint.textContent = String(error);
  }
  // The list runs front to back: the first one under the pointer is the one seen there.
  const under = (x, y) => windows.find((w) => x >= w.x && x < w.x + w.w && y >= w.y && y < w.y + w.h);
  document.body.dataset.windows = String(windows.length);
  document.addEventListener('mousemove', (event) => {
    const found = under(event.clientX, event.clientY);
    highlight.hidden = !found;
    if (found) {
      place(highlight, found);
      highlight.title = found.title || found.app;
    }
  });
  document.addEventListener('click', (event) => {
    const found = under(event.clientX, event.clientY);
    if (found) confirmPick(found);
  });
  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    cancelPick();
  });
}

function pick() {
  document.body.classList.add('picking');
  document.addEventListener('keydown', noteKey, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') cancelPick();
  });
  if (new URLSearchParams(window.location.search).get('pick') === 'window') pickWindow();
  else pickRegion();
}

// The window labels and what the page does in each.
const MODES = {
  // The frame around a region being recorded: the ring only, clicks pass through the window.
  'record-frame': showRing,
  // The picker covering one monitor: a region or a window is chosen on it.
  'record-pick': pick,
};

const label = bridge && typeof bridge.label === 'string' ? bridge.label : '';
const mode = Object.prototype.hasOwnProperty.call(MODES, label) ? MODES[label] : null;
if (mode) mode();
