'use strict';

// The pet: a plain drawing that plays the states the core previews, moves its window while a button is held and
// asks the core for its context menu.
const bridge = window.__QUILL__;
const pet = document.getElementById('pet');
const STATES = ['idle', 'drag', 'thinking'];

function play(state) {
  for (const each of STATES) pet.classList.toggle(each, each === state);
}

if (bridge) {
  bridge.listen('pet:preview', (event) => {
    if (STATES.includes(event.payload)) play(event.payload);
  });
  pet.addEventListener('mousedown', () => {
    play('drag');
    bridge.invoke('window_drag').catch(() => {}).finally(() => play('idle'));
  });
  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    bridge.invoke('pet_context_menu').catch(() => {});
  });
}
