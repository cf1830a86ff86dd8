// Runs in the page's own world beside the download hook: only here can `window.open` be replaced. It asks the hook
// first through a cancelable event on the document; a request the hook takes opens no window. What the page does
// to this shim changes nothing for the hook, which judges every request itself.
(() => {
  'use strict';
  if (window.top !== window || window.__zvkOpenShim)
    return;
  window.__zvkOpenShim = true;
  const previous = window.open;
  window.open = function (url) {
    try {
      if (typeof url === 'string') {
        const request = new CustomEvent('@OPEN_EVENT@', { detail: url, cancelable: true });
        document.dispatchEvent(request);
        if (request.defaultPrevented)
          return null;
      }
    } catch (error) {
      // The page's own window.open below.
    }
    return previous.apply(this, arguments);
  };
})();
