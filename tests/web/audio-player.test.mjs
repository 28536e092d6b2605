// The audio player in Chromium against a WAV stream whose answers the test holds back at
// chosen byte offsets, so that the element stalls exactly where a slow peer would leave it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  ensurePageBuilt,
  makeWav,
  openBrowser,
  removeTempDirs,
  startHarness,
  storedConfig,
  tempDir,
  writeConfig,
} from './fixture.mjs';

let browser;
const harnesses = [];
const servers = [];

before(async () => {
  ensurePageBuilt();
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  for (const h of harnesses) await h.stop();
  for (const s of servers) s.closeAllConnections?.(), s.close();
  removeTempDirs();
});

// A machine with a stored configuration, a WAV shared through the share dialog and opened
// from the search results in the preview screen.
async function openSharedWav(seconds, title, rate) {
  const data = tempDir('data');
  writeConfig(data, storedConfig(data));
  const h = await startHarness({ data });
  harnesses.push(h);
  const page = await browser.page(h.url);
  await page.locator('.main-header h1', { hasText: 'Home' }).waitFor();
  const wav = makeWav(seconds, rate);
  const file = path.join(tempDir('files'), 'tone.wav');
  fs.writeFileSync(file, wav);
  await h.dialogs({ open: [file] });
  await page.getByRole('button', { name: 'Share File' }).click();
  await page.locator('#share-title').fill(title);
  await page.locator('.vs-modal-footer button[type="submit"]').click();
  await page.locator('.vs-upload-item.completed', { hasText: title }).waitFor();
  return { page, wav, open: async () => {
    await page.locator('.search-input').fill(title);
    await page.locator('.search-input').press('Enter');
    await page.locator('.file-item', { hasText: title }).click();
    await page.locator('.preview-file-title', { hasText: title }).waitFor();
  } };
}

// Serves `bytes` on 127.0.0.1 in place of the page's stream address (which answers with a
// redirect here). While a gate is closed no byte of its span goes out: an answer sends what
// lies before the span and then stands still, its connection open, as the answer of a slow
// peer would. `held()` counts answers standing at a gate.
async function gatedStream(page, bytes, spans) {
  const gates = spans.map(([from, to]) => {
    let open;
    const opened = new Promise((r) => { open = r; });
    return { from, to, closed: true, opened, open };
  });
  let waiting = 0;
  const server = http.createServer(async (req, res) => {
    const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    const start = m ? Number(m[1]) : 0;
    const end = m && m[2] !== '' ? Math.min(Number(m[2]), bytes.length - 1) : bytes.length - 1;
    res.writeHead(m ? 206 : 200, {
      'content-type': 'audio/wav',
      'accept-ranges': 'bytes',
      'content-length': end - start + 1,
      ...(m ? { 'content-range': `bytes ${start}-${end}/${bytes.length}` } : {}),
    });
    let at = start;
    for (const g of gates) {
      if (!g.closed || g.from > end || g.to <= at) continue;
      if (at < g.from) {
        res.write(bytes.subarray(at, g.from));
        at = g.from;
      }
      waiting += 1;
      await g.opened;
      waiting -= 1;
    }
    if (!res.destroyed) res.end(bytes.subarray(at, end + 1));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  servers.push(server);
  const address = `http://127.0.0.1:${server.address().port}/tone.wav`;
  await page.route(/\/stream\/[0-9a-f]{64}$/, (route) =>
    route.fulfill({ status: 307, headers: { location: address, 'access-control-allow-origin': '*' } }));
  return {
    held: () => waiting,
    open(i) {
      gates[i].closed = false;
      gates[i].open();
    },
  };
}

const playButton = (page) =>
  page.locator('.audio-player-btn-play').evaluate((b) => ({
    title: b.title,
    disabled: b.disabled,
    spinner: !!b.querySelector('.audio-player-loading'),
  }));

async function waitForButton(page, expected) {
  await page.waitForFunction((want) => {
    const b = document.querySelector('.audio-player-btn-play');
    return b && b.title === want.title && b.disabled === want.disabled && !!b.querySelector('.audio-player-loading') === want.spinner;
  }, expected);
}

const element = (page) =>
  page.evaluate(() => {
    const a = document.querySelector('.audio-player audio');
    return { time: a.currentTime, paused: a.paused, ended: a.ended, readyState: a.readyState };
  });

const shownTime = (page) => page.locator('.audio-player-time').first().textContent();

async function clickBarAt(page, share) {
  const box = await page.locator('.audio-player-progress').boundingBox();
  await page.mouse.click(box.x + box.width * share, box.y + box.height / 2);
}

// The RGB of a few points of a PNG (8-bit RGB or RGBA, not interlaced).
function pngPixels(png, points) {
  let at = 8;
  let width = 0;
  let channels = 0;
  const idat = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      assert.equal(body[8], 8, 'bit depth');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, `colour type ${body[9]}`);
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rows = [];
  let prev = Buffer.alloc(stride);
  for (let off = 0; off < raw.length; off += stride + 1) {
    const filter = raw[off];
    const line = Buffer.from(raw.subarray(off + 1, off + 1 + stride));
    for (let i = 0; i < stride; i += 1) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = prev[i];
      const upLeft = i >= channels ? prev[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = left;
      else if (filter === 2) add = up;
      else if (filter === 3) add = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - upLeft);
        add = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    rows.push(line);
    prev = line;
  }
  return points.map(([x, y]) => {
    const i = Math.round(x) * channels;
    const row = rows[Math.round(y)];
    return [row[i], row[i + 1], row[i + 2]];
  });
}

const distance = (a, b) => a.reduce((sum, v, i) => sum + Math.abs(v - b[i]), 0);

describe('audio player', () => {
  it('offers play again after a pause during a stall, a seek while playing and a seek after the end', async () => {
    // Two minutes at 48 kHz: 96,000 bytes a second, more than the element reads ahead of a
    // position, so a seek far ahead asks for a range of its own.
    const { page, wav, open } = await openSharedWav(120, 'gated tone', 48000);
    const second = (s) => 44 + s * 96000;
    const stream = await gatedStream(page, wav, [[second(5), second(60)], [second(60), second(110)]]);
    await open();
    await page.waitForFunction(() => document.querySelectorAll('.audio-player-time')[1]?.textContent === '2:00');
    await waitForButton(page, { title: 'Play', disabled: false, spinner: false });

    // Playback runs into the first gate and waits there; the button stays a usable pause.
    await page.locator('.audio-player-btn-play').click();
    await page.waitForFunction(() => {
      const a = document.querySelector('.audio-player audio');
      return a.currentTime > 4 && a.readyState < 3 && !a.paused;
    });
    assert.ok(stream.held() > 0, 'an answer stands at the gate');
    assert.deepEqual(await playButton(page), { title: 'Pause', disabled: false, spinner: false });

    // Paused while it waits: play can be asked for again at once.
    await page.locator('.audio-player-btn-play').click();
    await waitForButton(page, { title: 'Play', disabled: false, spinner: false });
    assert.equal((await element(page)).paused, true);

    // Played again, and a seek while playing into the second gate: the shown position
    // follows at once, and once the gates open it plays on from there.
    await page.locator('.audio-player-btn-play').click();
    await waitForButton(page, { title: 'Pause', disabled: false, spinner: false });
    await clickBarAt(page, 0.8);
    assert.match(await shownTime(page), /^1:3\d$/, 'the shown position follows the seek at once');
    stream.open(0);
    stream.open(1);
    await page.waitForFunction(() => document.querySelector('.audio-player audio').currentTime > 97.5);
    await waitForButton(page, { title: 'Pause', disabled: false, spinner: false });

    // A seek to the last second while playing runs to the end, which leaves play offered.
    await clickBarAt(page, 0.995);
    await page.waitForFunction(() => document.querySelector('.audio-player audio').ended);
    await waitForButton(page, { title: 'Play', disabled: false, spinner: false });
    assert.equal(await shownTime(page), '2:00');

    // A click on the bar after the end moves the position, and play starts from there.
    await clickBarAt(page, 0.25);
    await page.waitForFunction(() => /^0:[23]\d$/.test(document.querySelectorAll('.audio-player-time')[0]?.textContent));
    const moved = await element(page);
    assert.ok(moved.time > 28 && moved.time < 32, `position after the end: ${moved.time}`);
    await waitForButton(page, { title: 'Play', disabled: false, spinner: false });
    await page.locator('.audio-player-btn-play').click();
    await page.waitForFunction((t) => document.querySelector('.audio-player audio').currentTime > t + 0.5, moved.time);
    await waitForButton(page, { title: 'Pause', disabled: false, spinner: false });
    await page.locator('.audio-player-btn-play').click();
    await waitForButton(page, { title: 'Play', disabled: false, spinner: false });
    await page.close();
  });

  it('a pause before the sound of a seek has come leaves play offered, not an error', async () => {
    const { page, wav, open } = await openSharedWav(120, 'interrupted tone', 48000);
    const second = (s) => 44 + s * 96000;
    const stream = await gatedStream(page, wav, [[second(5), wav.length]]);
    await open();
    await page.waitForFunction(() => document.querySelectorAll('.audio-player-time')[1]?.textContent === '2:00');
    await waitForButton(page, { title: 'Play', disabled: false, spinner: false });
    // Sought, while paused, to where no byte has come yet; played; paused before any sound.
    await clickBarAt(page, 0.8);
    await page.waitForFunction(() => document.querySelector('.audio-player audio').readyState < 3);
    await page.locator('.audio-player-btn-play').click();
    await waitForButton(page, { title: 'Pause', disabled: false, spinner: false });
    assert.ok((await element(page)).readyState < 3, 'the play is still waiting for data');
    await page.locator('.audio-player-btn-play').click();
    await waitForButton(page, { title: 'Play', disabled: false, spinner: false });
    assert.equal(await page.locator('.preview-error').count(), 0, 'the refused play took the player away');
    // The player is still there and plays once the data comes.
    stream.open(0);
    await page.locator('.audio-player-btn-play').click();
    await page.waitForFunction(() => document.querySelector('.audio-player audio')?.currentTime > 96.5);
    assert.equal(await page.locator('.preview-error').count(), 0);
    await page.close();
  });

  it('draws the seek track and the skip buttons apart from the card at rest', async () => {
    const { page, open } = await openSharedWav(2, 'resting tone');
    await open();
    await waitForButton(page, { title: 'Play', disabled: false, spinner: false });
    await page.mouse.move(0, 0);
    await page.evaluate(async () => {
      await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    });
    const spots = await page.evaluate(() => {
      const box = (sel, i = 0) => document.querySelectorAll(sel)[i].getBoundingClientRect();
      const track = box('.audio-player-progress');
      const skip = box('.audio-player-btn-skip');
      const controls = box('.audio-player-controls');
      const card = box('.audio-player');
      return {
        // At rest the fill is empty: the middle of the bar is the track itself.
        track: [track.left + track.width / 2, track.top + track.height / 2],
        // Inside the circle, clear of the glyph.
        skip: [skip.left + skip.width / 2, skip.top + 4],
        card: [card.left + 12, controls.top + controls.height / 2],
      };
    });
    const png = await page.screenshot();
    const [track, skip, card] = pngPixels(png, [spots.track, spots.skip, spots.card]);
    assert.ok(distance(track, card) >= 30, `track ${track} on card ${card}`);
    assert.ok(distance(skip, card) >= 30, `skip circle ${skip} on card ${card}`);
    await page.close();
  });
});
