// Answers whether the download hook is installed in this document, as the evaluation's result: "ok" or "miss" the
// first time in a document, null afterwards. It reads and changes nothing the page can see: no navigation, no
// fragment, so a page's scheduled redirect and its own route stay as they are.
(() => {
  try {
    if (window.__zvkSelfChecked === true)
      return null;
    window.__zvkSelfChecked = true;
    const installed = window.__zvkDownloadHook === true && typeof window.__zvkHookAlive === 'function'
      && window.__zvkHookAlive();
    return installed ? 'ok' : 'miss';
  } catch (error) {
    return null;
  }
})();
