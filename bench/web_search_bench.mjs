// Search results drawn by the page in Chromium against the web harness: the time from the
// moment the page receives the reply of `engine_search` to 50 result rows being in the
// document, and to the frame that paints them. The harness holds 50 files shared through its
// `engine_share_file` command, whose titles share a word; each timed search is preceded by one
// that finds nothing, so that every timed run draws all 50 rows afresh.
// The interval starts at the reply, so what answers the commands does not enter the figure.
// CTest runs it against this folder's mock harness: a real engine without a DHT quorum takes
// 1.5 to 2.5 s per share (its record puts are retried with pauses), which for 50 files is far
// beyond a benchmark's budget. With VORSEL_WEB_HARNESS set it uses the native harness and its
// engine instead (about two and a half minutes).
// Target: the rows within 100 ms of the reply. Figures only; never fails on speed.
import fs from 'node:fs';
import path from 'node:path';
import {
  ensurePageBuilt,
  openBrowser,
  removeTempDirs,
  startHarness,
  storedConfig,
  tempDir,
  usingNativeHarness,
  writeConfig,
} from '../tests/web/fixture.mjs';

const ROWS = 50;
const RUNS = 10;
const TARGET_MS = 100;
const WORD = 'harbour';

// Realistic names and kinds; distinct bytes so that every file has its own id.
const KINDS = ['mp3', 'wav', 'flac', 'mp4', 'jpg', 'png', 'pdf', 'txt', 'md', 'zip'];
const SUBJECTS = ['Lights', 'Morning', 'Fog', 'Ferry', 'Market', 'Rain', 'Gulls', 'Tide', 'Lanterns', 'Night'];

function writeFiles(dir) {
  const files = [];
  for (let i = 0; i < ROWS; i += 1) {
    const ext = KINDS[i % KINDS.length];
    const title = `Harbour ${SUBJECTS[Math.floor(i / KINDS.length) % SUBJECTS.length]} ${String(i + 1).padStart(2, '0')}`;
    const file = path.join(dir, `${title.toLowerCase().replace(/ /g, '-')}.${ext}`);
    const bytes = Buffer.alloc(2000 + i * 97);
    for (let j = 0; j < bytes.length; j += 1) bytes[j] = (i * 31 + j * 7) & 0xff;
    fs.writeFileSync(file, bytes);
    files.push({ file, title });
  }
  return files;
}

// Installed in the page before the timed searches: notes when the search reply reaches the
// page (before the page's own continuation runs), then when the rows are in the document
// and when the frame after that has been produced.
function instrument(rows) {
  const bridge = window.__VORSEL__;
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = (cmd, args) => {
    const pending = invoke(cmd, args);
    if (cmd !== 'engine_search') return pending;
    return pending.then((reply) => {
      window.__reply = { at: performance.now(), entries: Array.isArray(reply) ? reply.length : -1 };
      return reply;
    });
  };
  window.__watchRows = () => {
    window.__reply = null;
    window.__drawn = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (document.querySelectorAll('.file-item').length !== rows) return;
        observer.disconnect();
        const domAt = performance.now();
        // The rAF callback runs before that frame's paint; a message posted from it is
        // handled once the frame has been produced.
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve({ reply: window.__reply, domAt, paintedAt: performance.now() });
          channel.port2.postMessage(null);
        });
      });
      observer.observe(document.body, { childList: true, subtree: true });
    });
  };
}

async function search(page, query) {
  const input = page.locator('.search-input');
  await input.fill(query);
  await input.press('Enter');
}

function figures(values) {
  const v = [...values].sort((a, b) => a - b);
  const median = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  return { median, worst: v[v.length - 1], best: v[0] };
}

async function main() {
  ensurePageBuilt();
  const data = tempDir('bench-data');
  writeConfig(data, storedConfig(data));
  const h = await startHarness({ data });
  const browser = await openBrowser();
  try {
    const page = await browser.page(h.url);
    await page.locator('.main-header h1', { hasText: 'Home' }).waitFor({ timeout: 60000 });
    const files = writeFiles(tempDir('bench-files'));
    for (const [i, f] of files.entries()) {
      await h.invoke('engine_share_file', { filePath: f.file, title: f.title, uploadId: `upload-${i + 1}-bench` });
    }
    await page.evaluate(instrument, ROWS);

    const dom = [];
    const painted = [];
    const searchMs = [];
    for (let run = 0; run < RUNS; run += 1) {
      await search(page, `nothing-like-${run}`);
      await page.locator('.empty-state', { hasText: `No results found for "nothing-like-${run}"` }).waitFor({ timeout: 60000 });
      await page.evaluate(() => window.__watchRows());
      const t0 = Date.now();
      await search(page, WORD);
      const drawn = await page.evaluate(() =>
        Promise.race([window.__drawn, new Promise((_, no) => setTimeout(() => no(new Error('rows not drawn')), 60000))]),
      );
      searchMs.push(Date.now() - t0);
      if (!drawn.reply || drawn.reply.entries !== ROWS) {
        throw new Error(`the search replied with ${drawn.reply?.entries} entries, not ${ROWS}`);
      }
      dom.push(drawn.domAt - drawn.reply.at);
      painted.push(drawn.paintedAt - drawn.reply.at);
      console.log(
        `  run ${run + 1}: ${ROWS} rows in the document ${dom.at(-1).toFixed(1)} ms, painted ${painted.at(-1).toFixed(1)} ms after the reply`,
      );
    }
    const rows = await page.locator('.file-item .file-name').allInnerTexts();
    if (rows.length !== ROWS || !rows.every((t) => t.startsWith('Harbour '))) throw new Error(`unexpected rows: ${rows}`);

    const d = figures(dom);
    const p = figures(painted);
    const s = figures(searchMs);
    console.log(`search reply to ${ROWS} result rows (${usingNativeHarness() ? 'native harness, real engine' : 'mock harness'}, ${RUNS} runs):`);
    console.log(`  rows in the document: median ${d.median.toFixed(1)} ms, worst ${d.worst.toFixed(1)} ms`);
    console.log(`  rows painted:         median ${p.median.toFixed(1)} ms, worst ${p.worst.toFixed(1)} ms`);
    console.log(`  target ${TARGET_MS} ms: median ${p.median <= TARGET_MS ? 'within' : 'over'}, worst ${p.worst <= TARGET_MS ? 'within' : 'over'}`);
    console.log(`  (whole search from Enter to painted rows: median ${s.median} ms, worst ${s.worst} ms)`);
    await page.close();
  } finally {
    await browser.close();
    await h.stop();
    removeTempDirs();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
