'use strict';

const bridge = window.__QUILL__;

function afterFirstFrame(callback) {
  let called = false;
  const once = () => {
    if (called) return;
    called = true;
    callback();
  };
  // A drawn frame is the signal; a window that is still hidden draws none, so there the finished layout counts.
  requestAnimationFrame(() => setTimeout(once, 0));
  if (document.visibilityState !== 'visible') {
    void document.body.offsetHeight;
    setTimeout(once, 0);
  }
}

async function showEnvironment() {
  const env = await bridge.invoke('app_env');
  document.getElementById('app-version').textContent = env.appVersion;
  document.getElementById('app-os').textContent = `${env.os} · ${env.arch}`;
}

if (!bridge) {
  document.getElementById('status').textContent = '界面桥不可用';
} else {
  showEnvironment().catch((error) => {
    document.getElementById('status').textContent = String(error);
  });
  afterFirstFrame(() => {
    bridge.invoke('frontend_ready').catch(() => {});
  });
}
