// The recording area page. One page serves more than one window; each window's label chooses what the page does
// there, so a new use of the page is one more entry in MODES.
const bridge = window.__QUILL__;

function showRing() {
  document.getElementById('ring').hidden = false;
}

// The window labels and what the page does in each.
const MODES = {
  // The frame around a region being recorded: the ring only, clicks pass through the window.
  'record-frame': showRing,
};

const label = bridge && typeof bridge.label === 'string' ? bridge.label : '';
const mode = Object.prototype.hasOwnProperty.call(MODES, label) ? MODES[label] : null;
if (mode) mode();
