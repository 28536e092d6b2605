// The built page in Chromium against the harness: boot, onboarding, share, search,
// preview, download, library, network, settings, and the page outside the shell.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  distDir,
  ensurePageBuilt,
  makeWav,
  openBrowser,
  readConfig,
  removeTempDirs,
  startBootstrapPeer,
  startHarness,
  storedConfig,
  usingNativeHarness,
  tempDir,
  writeConfig,
} from './fixture.mjs';

let browser;
const harnesses = [];

async function harness(options) {
  const h = await startHarness(options);
  harnesses.push(h);
  return h;
}

// A machine with a stored configuration, booted to the home screen.
async function bootedHome(options = {}, extra = {}) {
  const data = options.data ?? tempDir('data');
  writeConfig(data, storedConfig(data, extra));
  const h = await harness({ ...options, data });
  const page = await browser.page(h.url);
  await page.locator('.main-header h1', { hasText: 'Home' }).waitFor();
  return { h, page, data };
}

async function shareThroughUi(h, page, filePath, title) {
  await h.dialogs({ open: [filePath] });
  await page.getByRole('button', { name: 'Share File' }).click();
  const input = page.locator('#share-title');
  await input.waitFor();
  if (title !== undefined) await input.fill(title);
  await page.locator('.vs-modal-footer button[type="submit"]').click();
}

async function waitForCompleted(page, title) {
  const row = page.locator('.vs-upload-item.completed', { hasText: title });
  await row.waitFor();
  return row;
}

before(async () => {
  ensurePageBuilt();
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  for (const h of harnesses) await h.stop();
  removeTempDirs();
});

describe('built page', () => {
  it('is one page, one script, one style sheet and a favicon, with no inline script', () => {
    const assets = fs.readdirSync(path.join(distDir, 'assets'));
    assert.equal(assets.filter((f) => /^index-[\w-]{8}\.js$/.test(f)).length, 1);
    assert.equal(assets.filter((f) => /^index-[\w-]{8}\.css$/.test(f)).length, 1);
    assert.deepEqual(assets.filter((f) => !/\.(js|css|woff2)$/.test(f)), []);
    assert.ok(fs.existsSync(path.join(distDir, 'favicon.svg')));
    const html = fs.readFileSync(path.join(distDir, 'index.html'), 'utf8');
    assert.match(html, /<title>desktop<\/title>/);
    assert.equal((html.match(/<script/g) ?? []).length, 1);
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script>/);
    assert.doesNotMatch(html, /<style/);
  });

  it('stays within 300 KB Brotli-compressed in all', () => {
    let total = 0;
    const walk = (dir) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else total += zlib.brotliCompressSync(fs.readFileSync(p)).length;
      }
    };
    walk(distDir);
    assert.ok(total <= 300 * 1024, `assets take ${total} bytes compressed`);
  });
});

describe('boot', () => {
  it('outside the shell shows the shell-required page and sends nothing', async () => {
    const h = await harness();
    const page = await browser.page(h.url, { shim: false });
    await page.locator('.vs-page .vs-h1', { hasText: 'Vorsel' }).waitFor();
    assert.match(await page.locator('.vs-page .vs-muted').innerText(), /application de bureau/);
    assert.equal(await page.locator('.sidebar').count(), 0);
    assert.deepEqual(await h.calls(), []);
    await page.close();
  });

  it('without a stored configuration shows the onboarding with its defaults', async () => {
    const h = await harness();
    const page = await browser.page(h.url);
    await page.locator('.cold-start-step-title', { hasText: 'Welcome to Vorsel' }).waitFor();
    await page.locator('.vs-overlay').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.sidebar').count(), 0);
    assert.equal(await page.locator('.toast').count(), 0);
    assert.deepEqual(
      await page.locator('.cold-start-step-dot').evaluateAll((els) => els.map((e) => e.className)),
      ['cold-start-step-dot active', 'cold-start-step-dot', 'cold-start-step-dot'],
    );
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.locator('.cold-start-folder-path', { hasText: path.join(h.dataDir, 'storage') }).waitFor();
    const quota = page.locator('.cold-start-input');
    assert.equal(await quota.inputValue(), '10 GB');
    await quota.press('End');
    await quota.press('Backspace');
    assert.equal(await quota.inputValue(), '10 GB', 'deleting the B snaps back');
    await quota.press('End');
    await quota.type('5');
    assert.equal(await quota.inputValue(), '10 GB', '105 is refused');
    await quota.fill('7');
    assert.equal(await quota.inputValue(), '7 GB');
    // The onboarding resolves its default folder beneath the boot overlay, so path calls interleave.
    const cmds = (await h.calls()).map((c) => c.cmd).filter((c) => !c.startsWith('plugin:path|'));
    assert.deepEqual(cmds, ['config_load']);
    await page.close();
  });

  it('with a stored configuration goes straight home with the sidebar figures', async () => {
    const { h, page } = await bootedHome({}, { privacy_mode: 'relay_only' });
    await page.locator('.sidebar-privacy-badge.relay_only', { hasText: 'Relay Mode' }).waitFor();
    assert.match(await page.locator('.sidebar-storage-label').innerText(), /0 B \/ 10 GB/);
    assert.equal(await page.locator('.sidebar-nav-item.active').innerText(), 'Home');
    const cmds = (await h.calls()).map((c) => c.cmd).filter((c) => !c.startsWith('plugin:path|'));
    assert.deepEqual(cmds, ['config_load', 'engine_start_with_config', 'engine_status']);
    await page.close();
  });

  it('a stored configuration that fails to start shows the onboarding and stays stored', async () => {
    const data = tempDir('data');
    const blocker = path.join(data, 'a-file');
    fs.writeFileSync(blocker, 'x');
    const cfg = storedConfig(data, { data_dir: path.join(blocker, 'storage') });
    writeConfig(data, cfg);
    const h = await harness({ data });
    const page = await browser.page(h.url);
    await page.locator('.cold-start-step-title', { hasText: 'Welcome to Vorsel' }).waitFor();
    await page.locator('.vs-overlay').waitFor({ state: 'detached' });
    assert.deepEqual(readConfig(data), cfg);
    await page.close();
  });
});

describe('onboarding', () => {
  for (const [card, mode] of [['Normal', 'normal'], ['Relay', 'relay_only'], ['Tor', 'tor']]) {
    it(`starts the engine in ${mode} mode and stores that configuration`, async () => {
      const h = await harness();
      const page = await browser.page(h.url);
      await page.getByRole('button', { name: 'Get Started' }).click();
      await page.locator('.cold-start-folder-path', { hasText: 'storage' }).waitFor();
      await page.locator('.cold-start-input').fill('3');
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.locator('.cold-start-privacy-name', { hasText: card }).click();
      await page.getByRole('button', { name: 'Start Vorsel' }).click();
      await page.locator('.toast-success', { hasText: 'Engine started successfully' }).waitFor();
      await page.locator('.main-header h1', { hasText: 'Home' }).waitFor();
      const cfg = readConfig(h.dataDir);
      assert.equal(cfg.data_dir, path.join(h.dataDir, 'storage'));
      assert.equal(cfg.quota_bytes, 3 * 1073741824);
      assert.equal(cfg.listen_port, 0);
      assert.equal(cfg.privacy_mode, mode);
      assert.equal(cfg.bootstrap_addrs.length, 1);
      assert.match(cfg.bootstrap_addrs[0], /^\/ip4\/[\d.]+\/tcp\/4001\/p2p\/12D3KooW\w+$/);
      // The page leaves the key out; the file may write it as null.
      const sent = (await h.calls()).find((c) => c.cmd === 'config_save').args.cfg;
      if (mode === 'tor') {
        assert.equal(sent.tor_socks_port, 9050);
        assert.equal(cfg.tor_socks_port, 9050);
      } else {
        assert.ok(!('tor_socks_port' in sent));
        assert.equal(cfg.tor_socks_port ?? null, null);
      }
      const cmds = (await h.calls()).map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
      assert.deepEqual(cmds.slice(-3), ['config_save', 'engine_start_with_config', 'engine_status']);
      await page.close();
    });
  }

  it('explains a failed start with the start\'s own error', async () => {
    const h = await harness();
    const blocker = path.join(h.dataDir, 'plain-file');
    fs.writeFileSync(blocker, 'x');
    await h.dialogs({ open: [path.join(blocker, 'inside')] });
    const page = await browser.page(h.url);
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.locator('.cold-start-folder-select').click();
    await page.locator('.cold-start-folder-path', { hasText: 'inside' }).waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Start Vorsel' }).click();
    await page.locator('.cold-start-box.error', { hasText: 'Failed to start. Check that the selected folder is accessible.' }).waitFor();
    // The engine's own text follows the prefix; the mock's is the operating system's.
    const toast = page.locator('.toast-error', { hasText: /^Failed to start engine: .+/ });
    await toast.waitFor();
    if (!usingNativeHarness()) assert.equal(await toast.innerText(), 'Failed to start engine: Not a directory (os error 20)');
    assert.equal(await page.locator('.cold-start-step-title').innerText(), 'Choose Privacy Mode');
    await page.close();
  });
});

describe('sharing and finding', () => {
  it('shares a file through the five progress steps to the "OK" row', async () => {
    const { h, page } = await bootedHome();
    await page.evaluate(() => {
      window.__progress = [];
      const deliver = window.__VORSEL__.__deliver;
      window.__VORSEL__.__deliver = (id, record) => {
        if (record.event === 'upload:progress') window.__progress.push(record.payload.progress);
        deliver(id, record);
      };
    });
    const file = path.join(tempDir('files'), 'Blue Train.flac');
    fs.writeFileSync(file, Buffer.alloc(3000, 7));
    await h.dialogs({ open: [file] });
    await page.getByRole('button', { name: 'Share File' }).click();
    assert.equal(await page.locator('#share-title').inputValue(), 'Blue Train');
    assert.equal(await page.locator('.share-file-name').innerText(), 'Blue Train.flac');
    await page.locator('#share-title').fill('  Blue Train Live  ');
    await page.locator('#share-title').press('Enter');
    const row = await waitForCompleted(page, 'Blue Train Live');
    assert.equal(await row.locator('.vs-upload-status-icon').innerText(), 'OK');
    assert.equal(await row.locator('.vs-file-type-badge').innerText(), 'AUD');
    assert.match(await row.locator('.vs-mono').innerText(), /^ID: [0-9a-f]{12}\.\.\.$/);
    assert.equal(await row.locator('.vs-upload-progress').count(), 0);
    await page.locator('.toast-success', { hasText: '"Blue Train Live" shared!' }).waitFor();
    // The events come on a stream of their own, apart from the reply: the last of them may
    // still be on its way when the row completes.
    await page.waitForFunction(() => window.__progress.includes(100) || window.__progress.length >= 5, null, { timeout: 60000 });
    assert.deepEqual(await page.evaluate(() => window.__progress), [0, 10, 30, 80, 100]);
    const share = (await h.calls()).find((c) => c.cmd === 'engine_share_file');
    assert.equal(share.args.filePath, file);
    assert.equal(share.args.title, 'Blue Train Live');
    assert.match(share.args.uploadId, /^upload-\d+-[0-9a-z]+$/);
    await page.locator('.vs-upload-queue-header', { hasText: 'Upload Queue (1)' }).waitFor();
    await row.getByTitle('Remove from queue').click();
    await page.locator('.vs-upload-queue').waitFor({ state: 'detached' });
    await page.close();
  });

  it('a failed share shows its text and can be retried', async () => {
    const { h, page } = await bootedHome();
    const missing = path.join(tempDir('files'), 'gone.txt');
    await shareThroughUi(h, page, missing);
    const row = page.locator('.vs-upload-item.error');
    await row.waitFor();
    const errorText = await row.locator('.vs-upload-item-error').innerText();
    assert.notEqual(errorText, '');
    if (!usingNativeHarness()) assert.equal(errorText, `file not found: ${missing}`);
    assert.equal(await row.locator('.vs-upload-status-icon').innerText(), '!');
    assert.equal(await row.getByTitle('Remove from queue').count(), 1);
    fs.writeFileSync(missing, 'now here');
    await row.getByTitle('Retry upload').click();
    await waitForCompleted(page, 'gone');
    await page.close();
  });

  it('keeps the share in progress in view in a queue longer than its box', async () => {
    const { h, page } = await bootedHome();
    // Shares titled "Held ..." never reach the native side; their progress events are made
    // here, on the page's own listener, which the first real share reveals.
    await page.evaluate(() => {
      const V = window.__VORSEL__;
      window.__held = {};
      const deliver = V.__deliver;
      V.__deliver = (callbackId, record) => {
        if (record.event === 'upload:progress') window.__progressListener = { callbackId, id: record.id };
        deliver(callbackId, record);
      };
      const invoke = V.invoke;
      V.invoke = (cmd, args) => {
        if (cmd === 'engine_share_file' && args.title.startsWith('Held ')) {
          window.__held[args.title] = args.uploadId;
          return new Promise(() => {});
        }
        return invoke(cmd, args);
      };
      window.__progress = (title, progress) => {
        const { callbackId, id } = window.__progressListener;
        deliver(callbackId, {
          event: 'upload:progress',
          id,
          payload: { id: window.__held[title], phase: 'chunking', current: progress, total: 100, progress },
        });
      };
    });
    const files = tempDir('files');
    const first = path.join(files, 'first.txt');
    fs.writeFileSync(first, 'first');
    await shareThroughUi(h, page, first, 'First');
    await waitForCompleted(page, 'First');
    for (let i = 1; i <= 9; i += 1) {
      const file = path.join(files, `held-${i}.txt`);
      fs.writeFileSync(file, `held ${i}`);
      await shareThroughUi(h, page, file, `Held ${i}`);
      await page.locator('.vs-upload-queue-header', { hasText: `Upload Queue (${i + 1})` }).waitFor();
    }
    // Whether the whole row lies in the list's visible box.
    const inView = (t) => {
      const list = document.querySelector('.vs-upload-queue-list');
      const row = [...list.querySelectorAll('.vs-upload-item')].find((r) => r.textContent.includes(t));
      const box = list.getBoundingClientRect();
      const r = row.getBoundingClientRect();
      return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
    };
    const list = page.locator('.vs-upload-queue-list');
    const listBox = await list.evaluate((e) => ({ h: e.clientHeight, all: e.scrollHeight }));
    assert.ok(listBox.h <= 300 && listBox.all > listBox.h * 1.5, JSON.stringify(listBox));
    assert.equal(await page.evaluate(inView, 'Held 9'), false);
    // Only the list moves: the screen around it stays where it was.
    const screenAt = () =>
      page.evaluate(() => {
        const at = [];
        for (let e = document.querySelector('.vs-upload-queue-list').parentElement; e; e = e.parentElement) at.push(e.scrollTop);
        return at.join();
      });
    const screenBefore = await screenAt();
    for (const [title, progress] of [['Held 9', 30], ['Held 2', 10]]) {
      await page.evaluate(([t, p]) => window.__progress(t, p), [title, progress]);
      await page.locator('.vs-upload-item.uploading', { hasText: title }).waitFor();
      await page.waitForFunction(inView, title);
    }
    assert.equal(await screenAt(), screenBefore);
    // Later events of the same item leave the list where the user has put it.
    const bottom = await list.evaluate((e) => { e.scrollTop = e.scrollHeight; return e.scrollTop; });
    await page.evaluate(() => window.__progress('Held 2', 60));
    await page.locator('.vs-upload-item.uploading', { hasText: 'Held 2' }).locator('.vs-upload-progress-bar[style*="60%"]').waitFor();
    assert.equal(await list.evaluate((e) => e.scrollTop), bottom);
    await page.close();
  });

  it('a second engine finds the shared file by search', async () => {
    const network = tempDir('network');
    // Real engines meet through a bootstrap peer; the mock ones share a folder.
    const seed = usingNativeHarness() ? await startBootstrapPeer() : null;
    const extra = seed ? { bootstrap_addrs: [seed.addr] } : {};
    const a = await bootedHome({ network }, extra);
    const file = path.join(tempDir('files'), 'jazz-night.mp3');
    fs.writeFileSync(file, Buffer.alloc(5000, 1));
    await shareThroughUi(a.h, a.page, file, 'Jazz Night Session');
    await waitForCompleted(a.page, 'Jazz Night Session');
    const b = await bootedHome({ network }, extra);
    // The keyword record may take a moment to reach the second engine: search again until it has.
    const found = b.page.locator('.section-header', { hasText: '1 found' });
    // The bound is one of time, not of tries: on a loaded machine each search and each hop
    // of the record takes longer.
    const deadline = Date.now() + 90000;
    for (;;) {
      await b.page.locator('.search-input').fill('  jazz  ');
      await b.page.locator('.search-input').press('Enter');
      await b.page.locator('.loading-state').waitFor({ state: 'detached' });
      if ((await found.count()) > 0 || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 500));
    }
    await found.waitFor();
    assert.equal(await b.page.locator('.file-item .file-name').innerText(), 'Jazz Night Session');
    assert.equal(await b.page.locator('.file-item .file-meta').innerText(), '4.9 KB');
    const search = (await b.h.calls()).find((c) => c.cmd === 'engine_search');
    assert.deepEqual(search.args, { query: 'jazz' });
    await b.page.locator('.search-input').fill('nothing-like-this');
    await b.page.locator('.search-input').press('Enter');
    await b.page.locator('.empty-state', { hasText: 'No results found for "nothing-like-this"' }).waitFor();
    await a.page.close();
    await b.page.close();
    await seed?.stop();
  });
});

describe('search order', () => {
  it('shows the results of the latest query even when an older reply comes last', async () => {
    const { page } = await bootedHome();
    // Hold back the reply to the first query until the second has been answered.
    await page.evaluate(() => {
      const bridge = window.__VORSEL__;
      const invoke = bridge.invoke.bind(bridge);
      let releaseFirst;
      window.__firstDone = false;
      bridge.invoke = (cmd, args) => {
        if (cmd !== 'engine_search') return invoke(cmd, args);
        if (args.query === 'first') {
          return new Promise((resolve) => {
            releaseFirst = () => {
              resolve([{ file_id: 'a'.repeat(64), title: 'Stale Result', mime: 'text/plain', size: 1 }]);
              setTimeout(() => { window.__firstDone = true; }, 0);
            };
          });
        }
        return invoke(cmd, args).finally(() => setTimeout(() => releaseFirst(), 0));
      };
    });
    const input = page.locator('.search-input');
    await input.fill('first');
    await input.press('Enter');
    await input.fill('second');
    await input.press('Enter');
    await page.waitForFunction(() => window.__firstDone);
    await page.locator('.empty-state', { hasText: 'No results found for "second"' }).waitFor();
    assert.equal(await page.locator('.file-item').count(), 0);
    await page.close();
  });
});

describe('preview', () => {
  async function openShared(h, page, filePath, title) {
    await shareThroughUi(h, page, filePath, title);
    await waitForCompleted(page, title);
    await page.locator('.search-input').fill(title);
    await page.locator('.search-input').press('Enter');
    await page.locator('.file-item', { hasText: title }).click();
    await page.locator('.preview-file-title', { hasText: title }).waitFor();
  }

  it('plays a WAV stream and seeks in it', async () => {
    const { h, page } = await bootedHome();
    const file = path.join(tempDir('files'), 'tone.wav');
    fs.writeFileSync(file, makeWav(6));
    await openShared(h, page, file, 'tone sample');
    assert.equal(await page.locator('.file-type-badge').innerText(), 'AUDIO');
    await page.waitForFunction(() => document.querySelectorAll('.audio-player-time')[1]?.textContent === '0:06');
    const play = page.locator('.audio-player-btn-play');
    await play.click();
    await page.locator('.audio-player-btn-play[title="Pause"]').waitFor();
    const bar = page.locator('.audio-player-progress');
    const box = await bar.boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    await page.waitForFunction(() => {
      const a = document.querySelector('.audio-player audio');
      return a && a.currentTime >= 4;
    });
    // The shown position follows the element's time updates.
    await page.waitForFunction(() => /^0:0[4-6]$/.test(document.querySelector('.audio-player-time')?.textContent ?? ''));
    // The engine's stream address carries its secret; the mock's streaming server has none.
    const streamUrl = usingNativeHarness()
      ? /^http:\/\/127\.0\.0\.1:\d+\/s\/[0-9a-f]{32}\/stream\/[0-9a-f]{64}$/
      : /^http:\/\/127\.0\.0\.1:\d+\/stream\/[0-9a-f]{64}$/;
    assert.match(await page.locator('.audio-player audio').getAttribute('src'), streamUrl);
    assert.ok(!(await h.calls()).some((c) => c.cmd === 'engine_prepare_preview'), 'the stream played without a copy');
    await page.close();
  });

  it('shows a text file containing "<script>" literally', async () => {
    const { h, page } = await bootedHome();
    const text = '<script>window.__pwned = 1</script>\n<b>bold?</b> & more';
    const file = path.join(tempDir('files'), 'notes.txt');
    fs.writeFileSync(file, text);
    await openShared(h, page, file, 'script notes');
    const pre = page.locator('.preview-text pre');
    await pre.waitFor();
    assert.equal(await pre.textContent(), text);
    assert.equal(await page.locator('.preview-text script, .preview-text b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('.preview-text-note').count(), 0);
    await page.close();
  });

  it('reads only the first MiB of a large text file and says so', async () => {
    const { h, page } = await bootedHome();
    const file = path.join(tempDir('files'), 'big.txt');
    fs.writeFileSync(file, 'z'.repeat(1048576 + 5000));
    await openShared(h, page, file, 'big text');
    await page.locator('.preview-text-note').waitFor();
    assert.equal(await page.locator('.preview-text pre').evaluate((e) => e.textContent.length), 1048576);
    await page.close();
  });

  it('shows an image from the prepared copy when the stream is refused', async () => {
    const { h, page } = await bootedHome();
    const file = path.join(tempDir('files'), 'dot.svg');
    fs.writeFileSync(file, '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="red"/></svg>');
    await openShared(h, page, file, 'red dot');
    const img = page.locator('.preview-image img');
    await img.waitFor();
    await page.waitForFunction(() => document.querySelector('.preview-image img')?.naturalWidth > 0);
    // Under the page's policy an image from the stream is refused, and the copy takes over.
    const csp = (await fetch(h.url)).headers.get('content-security-policy');
    if (csp && !/img-src[^;]*127\.0\.0\.1/.test(csp)) {
      assert.match(await img.getAttribute('src'), /\/__asset\//);
      assert.ok((await h.calls()).some((c) => c.cmd === 'engine_prepare_preview'));
    }
    await page.close();
  });

  it('downloads through the save dialog to a byte-identical file', async () => {
    const { h, page } = await bootedHome();
    const bytes = makeWav(1);
    const file = path.join(tempDir('files'), 'short.wav');
    fs.writeFileSync(file, bytes);
    await openShared(h, page, file, 'short clip');
    const dest = path.join(tempDir('downloads'), 'saved-clip');
    await h.dialogs({ save: [dest] });
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await page.locator('.toast-success', { hasText: 'Download complete!' }).waitFor();
    assert.deepEqual(fs.readFileSync(`${dest}.wav`), bytes);
    const calls = await h.calls();
    const save = calls.find((c) => c.cmd === 'plugin:dialog|save');
    assert.deepEqual(save.args.options, {
      title: 'Save file',
      defaultPath: 'short clip.wav',
      filters: [{ name: 'WAV', extensions: ['wav'] }],
    });
    assert.equal(calls.find((c) => c.cmd === 'engine_download_to_path').args.destPath, `${dest}.wav`);
    // A cancelled dialog sends no download and shows no toast.
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await page.getByRole('button', { name: 'Download', exact: true }).waitFor();
    assert.equal((await h.calls()).filter((c) => c.cmd === 'engine_download_to_path').length, 1);
    await page.close();
  });
});

describe('library', () => {
  it('adds files one by one, reports a failure, and filters', async () => {
    const { h, page } = await bootedHome();
    const dir = tempDir('files');
    const first = path.join(dir, 'Morning Jazz.mp3');
    const second = path.join(dir, 'missing.pdf');
    const third = path.join(dir, 'Quarterly Report.pdf');
    fs.writeFileSync(first, 'a');
    fs.writeFileSync(third, 'c');
    await page.locator('.sidebar-nav-item', { hasText: 'Library' }).click();
    await page.locator('.empty-state h3', { hasText: 'No files in library' }).waitFor();
    await h.dialogs({ open: [[first, second, third]] });
    await page.locator('.main-header').getByRole('button', { name: 'Add Files' }).click();
    await page.locator('.toast-error', { hasText: 'Failed to share missing.pdf' }).waitFor();
    await page.locator('.file-item', { hasText: 'Quarterly Report' }).waitFor();
    assert.deepEqual(await page.locator('.file-item .file-name').allInnerTexts(), ['Quarterly Report', 'Morning Jazz']);
    assert.equal(await page.locator('.file-item .file-meta').first().innerText(), '0 B • Shared • 1 peer seeding');
    const open = (await h.calls()).find((c) => c.cmd === 'plugin:dialog|open');
    assert.deepEqual(open.args.options, { multiple: true, directory: false, title: 'Select files to add to library' });
    const filter = page.locator('.search-input');
    await filter.fill('JAZZ');
    assert.deepEqual(await page.locator('.file-item .file-name').allInnerTexts(), ['Morning Jazz']);
    await filter.fill('.pdf');
    assert.deepEqual(await page.locator('.file-item .file-name').allInnerTexts(), ['Quarterly Report']);
    await filter.fill('zzz ');
    await page.locator('.empty-state', { hasText: 'No files match "zzz "' }).waitFor();
    await page.close();
  });
});

describe('network and settings', () => {
  it('shows the node figures, peers and activity', async () => {
    const { page } = await bootedHome();
    await page.locator('.sidebar-nav-item', { hasText: 'Network' }).click();
    await page.locator('.connection-status', { hasText: 'Connected' }).waitFor();
    assert.deepEqual(await page.locator('.stat-value').allInnerTexts(), ['1', '0', '0 B', '0 B']);
    assert.equal(await page.locator('.stat-change').innerText(), '+1 this hour');
    const peers = page.locator('.peer-item');
    assert.equal(await peers.count(), 2);
    assert.equal(await peers.first().locator('.peer-latency').innerText(), '24ms');
    assert.equal(await peers.first().locator('.peer-status').innerText(), 'Seed Node • Relay');
    assert.equal(await peers.nth(1).locator('.peer-status').innerText(), 'Direct');
    assert.match(await page.locator('.node-info-value.mono').nth(1).innerText(), /^\/ip4\/[\d.]+\/tcp\/\d+$/);
    assert.ok((await page.locator('.log-entry .log-time').count()) >= 1);
    assert.ok(await page.locator('.log-message', { hasText: 'config found' }).count());
    await page.close();
  });

  it('applies a privacy mode by saving it and restarting', async () => {
    const { h, page, data } = await bootedHome();
    const before = readConfig(data);
    await page.locator('.sidebar-nav-item', { hasText: 'Settings' }).click();
    const apply = page.getByRole('button', { name: 'Apply & Restart' });
    await page.locator('.privacy-mode-card.normal.selected').waitFor();
    assert.equal(await apply.isDisabled(), true);
    await page.locator('.privacy-mode-card.tor').click();
    assert.equal(await apply.isDisabled(), false);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.privacy-mode-card.normal.selected').waitFor();
    await page.locator('.privacy-mode-card.tor').click();
    await apply.click();
    await page.waitForFunction(() => true);
    const cmds = (await h.callsUntil('plugin:process|restart')).map((c) => c.cmd);
    assert.deepEqual(cmds.slice(-2), ['config_save', 'plugin:process|restart']);
    const withoutNullPort = ({ tor_socks_port: port, ...rest }) => (port == null ? rest : { ...rest, tor_socks_port: port });
    assert.deepEqual(withoutNullPort(readConfig(data)), withoutNullPort({ ...before, privacy_mode: 'tor' }));
    await page.close();
  });
});
