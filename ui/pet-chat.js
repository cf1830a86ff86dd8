'use strict';

// The bubble beside the pet: moved by its header while a button is held; the pet's menu on a right click.
const bridge = window.__QUILL__;

if (bridge) {
  document.getElementById('grip').addEventListener('mousedown', () => {
    bridge.invoke('window_drag').catch(() => {});
  });
  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    bridge.invoke('pet_context_menu').catch(() => {});
  });
}
