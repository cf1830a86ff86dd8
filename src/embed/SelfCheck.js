// Reports once per document whether the download hook is installed, through the page's fragment.
(() => {
  try {
    const installed = window.__zvkDownloadHook === true && typeof window.__zvkHookAlive === 'function'
      && window.__zvkHookAlive();
    const fragment = location.hash;
    // Replacing the entry: the report adds no step to the page's history.
    if (fragment !== '#zvk-hook-ok' && fragment !== '#zvk-hook-miss')
      location.replace(installed ? '#zvk-hook-ok' : '#zvk-hook-miss');
  } catch (error) {
    // Nothing to report.
  }
})();
