// The overlay page: the bag animation, the note cards and the download progress card. The core hands it data by
// calling the two functions below; the page makes no command call. Every text goes in as text (textContent or an
// attribute), never as markup, and a thumbnail shows only when it is a data URL of an image.

const KINDS = ['image', 'video', 'svg', 'audio', 'font', 'other'];
const UNITS = ['B', 'KB', 'MB', 'GB'];

function text(value) {
  return typeof value === 'string' ? value.trim() : '';
}

function element(tag, className) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  return node;
}

export function formatBytes(bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  return `${value >= 10 ? Math.round(value) : value.toFixed(1)} ${UNITS[unit]}`;
}

function textBlock(title, note) {
  if (!title && !note) return null;
  const block = element('div', 'fx-text');
  if (title) {
    const line = element('div', 'fx-title');
    line.textContent = title;
    line.title = title;
    block.append(line);
  }
  if (note) {
    const line = element('div', 'fx-sub');
    line.textContent = note;
    block.append(line);
  }
  return block;
}

function ghost(thumb) {
  const box = element('div', 'fx-ghost');
  if (thumb && thumb.startsWith('data:image/')) {
    const image = element('img');
    image.alt = '';
    image.draggable = false;
    image.src = thumb;
    box.append(image);
  } else {
    box.classList.add('fx-ghost--empty');
  }
  return box;
}

function stage(mode) {
  const outer = element('div', 'fx');
  outer.dataset.mode = mode;
  const entry = element('div', 'fx-in');
  outer.append(entry);
  return { outer, entry };
}

window.__zvkFx = (payload) => {
  const data = payload || {};
  const kind = KINDS.includes(data.kind) ? data.kind : 'other';
  const mode = data.mode === 'dup' || data.mode === 'fail' ? data.mode : 'ok';
  const thumb = typeof data.thumb === 'string' ? data.thumb : '';
  const title = text(data.title);
  const note = text(data.note);
  const root = document.getElementById('root');
  if (!root) return;
  root.dataset.kind = kind;
  const { outer, entry } = stage(mode);
  const card = element('div', mode === 'ok' ? 'fx-card' : 'fx-card fx-card--note');
  if (mode === 'ok') {
    const art = element('div', 'fx-art fx-shake');
    const folder = element('div', 'fx-folder');
    folder.append(element('div', 'fx-back'), ghost(thumb), element('div', 'fx-front'));
    art.append(folder);
    card.append(art);
  }
  const block = textBlock(title, note);
  if (block) card.append(block);
  entry.append(card);
  root.replaceChildren(outer);
};

function buildProgress(root) {
  const { outer, entry } = stage('progress');
  const card = element('div', 'fx-card fx-card--progress');
  const head = element('div', 'fx-progress__head');
  head.append(element('div', 'fx-title fx-progress__name'), element('div', 'fx-progress__pct'));
  const bar = element('div', 'fx-bar');
  bar.append(element('div', 'fx-bar__fill'));
  card.append(head, bar, element('div', 'fx-progress__meta'));
  entry.append(card);
  root.replaceChildren(outer);
  return outer;
}

function count(value) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

window.__zvkFxProgress = (payload) => {
  const data = payload || {};
  const root = document.getElementById('root');
  if (!root) return;
  let outer = root.querySelector(':scope > .fx[data-mode="progress"]');
  // Built once: rebuilding would restart the entry animation and the bar's transition.
  if (!outer) outer = buildProgress(root);
  const name = text(data.name);
  const received = count(data.received);
  const total = count(data.total);
  const nameLine = outer.querySelector('.fx-progress__name');
  nameLine.textContent = name;
  nameLine.title = name;
  const bar = outer.querySelector('.fx-bar');
  const fill = outer.querySelector('.fx-bar__fill');
  const percent = outer.querySelector('.fx-progress__pct');
  const meta = outer.querySelector('.fx-progress__meta');
  if (total > 0) {
    const ratio = Math.min(1, received / total);
    bar.classList.remove('fx-bar--unknown');
    fill.style.width = `${(ratio * 100).toFixed(1)}%`;
    fill.style.animation = '';
    percent.textContent = `${Math.round(ratio * 100)}%`;
    meta.textContent = `${formatBytes(received)} / ${formatBytes(total)}`;
  } else {
    // No percentage is made up for an unknown size.
    bar.classList.add('fx-bar--unknown');
    fill.style.removeProperty('width');
    percent.textContent = '···';
    meta.textContent = formatBytes(received);
  }
};
