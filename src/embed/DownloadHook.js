// The download hook of embedded views. It runs in a script world of its own, so the page shares the document with
// it but sees none of its names: not the view's token, not the message handler, not the flag below. It reports each
// download it takes over to the core through that world's message handler, with the token the core wrote into this
// text for this view; the core drops every message without it.
(() => {
  'use strict';
  if (window.top !== window)
    return;
  // A rewritten document (document.open) keeps its window, so the flag survives while the listeners are gone: the
  // probe tells whether this document still carries them.
  if (window.__zvkDownloadHook === true && typeof window.__zvkHookAlive === 'function' && window.__zvkHookAlive())
    return;
  window.__zvkDownloadHook = true;

  const TOKEN = '@TOKEN@';
  const OPEN_EVENT = '@OPEN_EVENT@';
  const CHANNEL = window.webkit.messageHandlers['@HANDLER@'];
  const INLINE_MAX = 2 * 1024 * 1024;
  const MEDIA = /\.(jpe?g|png|gif|webp|avif|bmp|tiff|svg|mp4|webm|mov|m4v|mp3|wav|ogg|flac|m4a|woff2?|ttf|otf|zip)(\?|#|$)/i;

  const probeBytes = new Uint8Array(8);
  crypto.getRandomValues(probeBytes);
  const PROBE = 'zvk-probe-' + Array.from(probeBytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  let probeHeard = false;
  document.addEventListener(PROBE, () => { probeHeard = true; }, true);
  window.__zvkHookAlive = () => {
    probeHeard = false;
    document.dispatchEvent(new Event(PROBE));
    return probeHeard;
  };

  const urlOf = (raw) => {
    try {
      return new URL(raw, location.href);
    } catch (error) {
      return null;
    }
  };

  const isInlineAsset = (href) => {
    const rest = href.slice(5);
    let end = rest.length;
    for (const stop of [';', ',']) {
      const at = rest.indexOf(stop);
      if (at >= 0 && at < end)
        end = at;
    }
    const type = (rest.slice(0, end) || 'text/plain').toLowerCase();
    return type !== 'text/html' && type !== 'text/xml' && type !== 'application/xhtml+xml';
  };

  const looksLikeDownload = (raw, node) => {
    const url = urlOf(raw);
    if (!url)
      return false;
    if (url.protocol === 'blob:')
      return true;
    if (url.protocol === 'data:')
      return isInlineAsset(url.href);
    if (url.protocol !== 'http:' && url.protocol !== 'https:')
      return false;
    if (/[?&](force|download|dl)=/i.test(url.href))
      return true;
    if (/\/(download|get)(\/|$)/i.test(url.pathname))
      return true;
    if (!MEDIA.test(url.pathname))
      return false;
    if (node && node.hasAttribute('download'))
      return true;
    if (node) {
      const words = [node.getAttribute('aria-label') || '', node.getAttribute('title') || '', node.textContent || ''];
      if (/下载|保存|原图|download|save|export/i.test(words.join(' ')))
        return true;
      if (node.querySelector('img, picture, svg, video'))
        return false;
    }
    return true;
  };

  // Downloads need a person. A click the person made is trusted; a click or window request the page's script makes
  // counts only while the person's last press is still active (transient user activation), and only once per
  // press, so a page cannot start downloads from a timer, nor a burst of them from one click.
  let pressCredit = 0;
  let pressedAt = -Infinity;
  for (const type of ['pointerdown', 'mousedown', 'keydown', 'touchstart']) {
    document.addEventListener(type, (event) => {
      if (event.isTrusted) {
        pressCredit = 1;
        pressedAt = performance.now();
      }
    }, true);
  }
  const activationActive = () => !!(navigator.userActivation && navigator.userActivation.isActive);
  // The engine's own activation can lapse before a busy page's handler of that very press runs; the press the hook
  // saw itself, a moment ago, still counts then.
  const PRESS_WINDOW_MS = 1000;
  const byPerson = (event) => {
    if (event.isTrusted && event.type === 'click') {
      pressCredit = 0;
      return true;
    }
    if (pressCredit > 0 && (activationActive() || performance.now() - pressedAt < PRESS_WINDOW_MS)) {
      pressCredit -= 1;
      return true;
    }
    return false;
  };
  // The hook's own anchors for the engine's download; the page cannot see this set, nor put its anchors in it.
  const ownAnchors = new WeakSet();

  const enc = (s) => (s === null || s === undefined ? '' : encodeURIComponent(String(s)));

  const go = (query) => {
    CHANNEL.postMessage({ token: TOKEN, query: query });
  };

  const downloadNatively = (raw, name) => {
    try {
      const anchor = document.createElement('a');
      anchor.href = raw;
      if (name)
        anchor.setAttribute('download', name);
      else
        anchor.setAttribute('download', '');
      anchor.setAttribute('data-zvk-native', '1');
      ownAnchors.add(anchor);
      anchor.style.display = 'none';
      document.body.appendChild(anchor);
      anchor.click();
      anchor.remove();
    } catch (error) {
      go('fail=' + enc('浏览器不接受这个下载'));
    }
  };

  const takeUrl = (raw, name) => {
    go('url=' + enc(raw) + (name ? '&name=' + enc(name) : ''));
  };

  const base64url = (text) => text.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

  const sizeMessage = (head, bytes) =>
    head + Math.round(bytes / 1048576) + ' MB，超过了自动存入的上限，没有存进素材库';

  // Bytes as one binary string, put together 32,768 at a time to stay within argument-count limits.
  const binaryOf = (bytes) => {
    let binary = '';
    for (let at = 0; at < bytes.length; at += 32768)
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 32768));
    return binary;
  };

  const takeBlob = (raw, name) => {
    fetch(raw)
      .then((response) => response.blob())
      .then((blob) => {
        if (!blob) {
          downloadNatively(raw, name);
          return;
        }
        if (blob.size > INLINE_MAX) {
          go('fail=' + enc(sizeMessage('这个文件在页面里展开后有 ', blob.size)));
          downloadNatively(raw, name);
          return;
        }
        return new Promise((resolve, reject) => {
          const reader = new FileReader();
          reader.addEventListener('load', () => resolve(String(reader.result)));
          reader.addEventListener('error', () => reject(reader.error));
          reader.readAsDataURL(blob);
        }).then((dataUrl) => {
          const comma = dataUrl.indexOf(',');
          if (comma < 0) {
            downloadNatively(raw, name);
            return;
          }
          go('data=' + base64url(dataUrl.slice(comma + 1)) + (blob.type ? '&mime=' + enc(blob.type) : '')
            + (name ? '&name=' + enc(name) : ''));
        });
      })
      .catch(() => {
        go('fail=' + enc('这个下载在页面里展开失败，没有存进素材库'));
        downloadNatively(raw, name);
      });
  };

  const isHex = (c) => /^[0-9a-fA-F]$/.test(c);

  const takeInline = (raw, name) => {
    const comma = raw.indexOf(',');
    if (comma < 0) {
      go('fail=' + enc('这个下载链接里没有内容，没有存进素材库'));
      return;
    }
    const head = raw.slice(5, comma);
    const body = raw.slice(comma + 1);
    const semicolon = head.indexOf(';');
    const mime = (semicolon >= 0 ? head.slice(0, semicolon) : head).trim();
    let base64;
    if (/;base64/i.test(head)) {
      base64 = body.replace(/\s+/g, '');
    } else {
      const bytes = [];
      for (let i = 0; i < body.length; ++i) {
        if (body[i] === '%' && i + 2 < body.length && isHex(body[i + 1]) && isHex(body[i + 2])) {
          bytes.push(parseInt(body.slice(i + 1, i + 3), 16));
          i += 2;
        } else {
          bytes.push(body.charCodeAt(i) % 256);
        }
      }
      base64 = btoa(binaryOf(Uint8Array.from(bytes)));
    }
    const estimate = Math.floor(base64.length * 3 / 4);
    if (estimate > INLINE_MAX) {
      go('fail=' + enc(sizeMessage('这个文件有 ', estimate)));
      return;
    }
    go('data=' + base64url(base64) + (mime ? '&mime=' + enc(mime) : '') + (name ? '&name=' + enc(name) : ''));
  };

  const take = (raw, name) => {
    if (/^blob:/i.test(raw))
      takeBlob(raw, name);
    else if (/^data:/i.test(raw))
      takeInline(raw, name);
    else
      takeUrl(raw, name);
  };

  const closest = (target, names) => {
    let node = target;
    while (node && node !== document.documentElement) {
      if (node.nodeType === 1 && names.includes(node.nodeName))
        return node;
      node = node.parentNode;
    }
    return null;
  };

  document.addEventListener('click', (event) => {
    const link = closest(event.target, ['A', 'AREA']);
    if (!link)
      return;
    const href = link.href;
    if (!href || (link.getAttribute('data-zvk-native') === '1' && ownAnchors.has(link)))
      return;
    if (!link.hasAttribute('download') && !looksLikeDownload(href, link))
      return;
    // A download link the page's script clicks by itself: neither taken over nor left to the engine, which would
    // download it all the same.
    if (!byPerson(event)) {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey
      || event.altKey)
      return;
    event.preventDefault();
    event.stopPropagation();
    take(href, link.getAttribute('download') || '');
  }, true);

  // The page's `window.open` cannot be replaced from this world: the page-world shim asks here first. A page could
  // fire that request itself, so it is taken only while the user is acting on the page, as a link click would be.
  document.addEventListener(OPEN_EVENT, (event) => {
    try {
      const raw = event.detail;
      if (typeof raw !== 'string' || !activationActive() || !looksLikeDownload(raw, null))
        return;
      if (!byPerson(event))
        return;
      event.preventDefault();
      // The page may name the address relative to itself; the core needs it whole.
      take(urlOf(raw).href, '');
    } catch (error) {
      // The shim then opens the window as the page asked.
    }
  }, true);

  document.addEventListener('contextmenu', (event) => {
    if (!event.isTrusted)
      return;
    const media = closest(event.target, ['IMG', 'VIDEO']);
    if (!media)
      return;
    const source = media.currentSrc || media.src || '';
    if (!source || !/^(blob:|https?:)/i.test(source))
      return;
    event.preventDefault();
    event.stopPropagation();
    take(source, '');
  }, true);
})();
