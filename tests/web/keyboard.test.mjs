// The built page in Chromium used by keyboard alone: every choice of the onboarding and the
// settings screen, the folder pickers, and the share dialog, which keeps the focus inside
// itself while it is open and gives it back when it closes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ensurePageBuilt,
  openBrowser,
  readConfig,
  removeTempDirs,
  startHarness,
  storedConfig,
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

async function bootedHome() {
  const data = tempDir('data');
  writeConfig(data, storedConfig(data));
  const h = await harness({ data });
  const page = await browser.page(h.url);
  await page.locator('.main-header h1', { hasText: 'Home' }).waitFor();
  await page.locator('.vs-overlay').waitFor({ state: 'detached' });
  return { h, page, data };
}

// What has the keyboard focus: its role, its accessible text and whether the share dialog holds it.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { role: 'body', text: '', inDialog: false };
    return {
      role: el.getAttribute('role') ?? el.tagName.toLowerCase(),
      text: (el.getAttribute('aria-label') ?? el.textContent ?? '').trim(),
      id: el.id,
      inDialog: Boolean(el.closest('.vs-modal')),
    };
  });
}

// Presses Tab until the focused element matches; a control Tab never reaches fails the test.
async function tabTo(page, what, matches) {
  for (let i = 0; i < 40; i += 1) {
    await page.keyboard.press('Tab');
    if (matches(await focused(page))) return;
  }
  assert.fail(`Tab never reached ${what}`);
}

const isButton = (text) => (f) => f.role === 'button' && f.text.includes(text);

async function dialogOpens(h) {
  return (await h.calls()).filter((c) => c.cmd === 'plugin:dialog|open').length;
}

async function checkedMode(page, cardClass) {
  return page.locator(`${cardClass}[aria-checked="true"]`).getAttribute('data-value');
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

describe('onboarding by keyboard', () => {
  // From "normal", the keys that choose the mode; the start stores what they chose.
  for (const [mode, keys] of [
    ['relay_only', ['ArrowDown']],
    ['tor', ['ArrowDown', 'ArrowRight']],
    ['tor', ['ArrowUp']],
  ]) {
    it(`picks a folder and starts in ${mode} mode with ${keys.join(', ')}`, async () => {
      const h = await harness();
      const picked = path.join(h.dataDir, 'picked storage');
      fs.mkdirSync(picked);
      await h.dialogs({ open: [picked] });
      const page = await browser.page(h.url);
      await page.locator('.cold-start-step-title', { hasText: 'Welcome to Vorsel' }).waitFor();
      await page.locator('.vs-overlay').waitFor({ state: 'detached' });

      await tabTo(page, 'Get Started', isButton('Get Started'));
      await page.keyboard.press('Enter');
      await page.locator('.cold-start-step-title', { hasText: 'Configure Storage' }).waitFor();
      await tabTo(page, 'the folder picker', (f) => f.id === 'cold-start-folder');
      await page.keyboard.press('Space');
      await page.locator('.cold-start-folder-path', { hasText: 'picked storage' }).waitFor();
      assert.equal(await dialogOpens(h), 1);
      await page.getByRole('button', { name: `Storage Location ${picked}` }).waitFor();

      await tabTo(page, 'Continue', isButton('Continue'));
      await page.keyboard.press('Enter');
      await page.locator('.cold-start-step-title', { hasText: 'Choose Privacy Mode' }).waitFor();
      // The group is one tab stop, the chosen card.
      await tabTo(page, 'the privacy modes', (f) => f.role === 'radio');
      assert.match((await focused(page)).text, /^Normal/);
      for (const key of keys) await page.keyboard.press(key);
      assert.equal(await checkedMode(page, '.cold-start-privacy-card'), mode);
      const cls = { relay_only: 'relay', tor: 'tor' }[mode];
      await page.locator(`.cold-start-privacy-card.${cls}.selected`).waitFor();
      assert.equal(await page.locator('.cold-start-privacy-card.selected').count(), 1);
      assert.equal((await focused(page)).role, 'radio');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.value), mode, 'the focus follows the choice');
      await page.keyboard.press('Tab');
      assert.notEqual((await focused(page)).role, 'radio', 'Tab leaves the group');

      await tabTo(page, 'Start Vorsel', isButton('Start Vorsel'));
      await page.keyboard.press('Enter');
      await page.locator('.main-header h1', { hasText: 'Home' }).waitFor();
      const cfg = readConfig(h.dataDir);
      assert.equal(cfg.data_dir, picked);
      assert.equal(cfg.privacy_mode, mode);
      assert.equal(cfg.tor_socks_port ?? null, mode === 'tor' ? 9050 : null);
      await page.close();
    });
  }

  it('jumps with Home and End, and chooses the focused card with Space or Enter', async () => {
    const h = await harness();
    const page = await browser.page(h.url);
    await page.locator('.vs-overlay').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await tabTo(page, 'the privacy modes', (f) => f.role === 'radio');
    await page.keyboard.press('End');
    assert.equal(await checkedMode(page, '.cold-start-privacy-card'), 'tor');
    await page.keyboard.press('Home');
    assert.equal(await checkedMode(page, '.cold-start-privacy-card'), 'normal');
    // A click leaves the tab stop on the clicked card; Space and Enter choose the focused one.
    await page.locator('.cold-start-privacy-card.relay').focus();
    await page.keyboard.press('Space');
    assert.equal(await checkedMode(page, '.cold-start-privacy-card'), 'relay_only');
    await page.locator('.cold-start-privacy-card.tor').focus();
    await page.keyboard.press('Enter');
    assert.equal(await checkedMode(page, '.cold-start-privacy-card'), 'tor');
    assert.deepEqual(
      await page.locator('.cold-start-privacy-card').evaluateAll((els) => els.map((e) => e.tabIndex)),
      [-1, -1, 0],
    );
    await page.close();
  });
});

describe('settings by keyboard', () => {
  it('picks a folder, chooses and cancels a mode, and applies Tor', async () => {
    const { h, page, data } = await bootedHome();
    const picked = path.join(data, 'elsewhere');
    await h.dialogs({ open: [picked] });
    await page.locator('.sidebar-nav-item', { hasText: 'Settings' }).click();
    await page.locator('.privacy-mode-card.normal.selected').waitFor();
    const apply = page.getByRole('button', { name: 'Apply & Restart' });

    await tabTo(page, 'the privacy modes', (f) => f.role === 'radio');
    assert.match((await focused(page)).text, /^Normal/);
    await page.keyboard.press('ArrowRight');
    assert.equal(await checkedMode(page, '.privacy-mode-card'), 'relay_only');
    await page.locator('.privacy-mode-card.relay.selected').waitFor();
    assert.equal(await apply.isDisabled(), false);

    await tabTo(page, 'the folder picker', (f) => f.role === 'button' && f.text.includes('Click to change'));
    await page.keyboard.press('Enter');
    await page.locator('.folder-path', { hasText: 'elsewhere' }).waitFor();
    assert.equal(await dialogOpens(h), 1);

    await tabTo(page, 'Cancel', isButton('Cancel'));
    await page.keyboard.press('Enter');
    await page.locator('.privacy-mode-card.normal.selected').waitFor();
    assert.equal(await apply.isDisabled(), true);

    await tabTo(page, 'the privacy modes', (f) => f.role === 'radio');
    await page.keyboard.press('End');
    assert.equal(await checkedMode(page, '.privacy-mode-card'), 'tor');
    await tabTo(page, 'Apply & Restart', isButton('Apply & Restart'));
    await page.keyboard.press('Enter');
    const cmds = (await h.callsUntil('plugin:process|restart')).map((c) => c.cmd);
    assert.deepEqual(cmds.slice(-2), ['config_save', 'plugin:process|restart']);
    assert.equal(readConfig(data).privacy_mode, 'tor');
    await page.close();
  });
});

describe('share dialog by keyboard', () => {
  it('keeps the focus inside, lets no second file choice begin, and gives the focus back', async () => {
    const { h, page } = await bootedHome();
    const files = tempDir('files');
    const [first, second, third] = ['first.txt', 'second.txt', 'third.txt'].map((n) => {
      const p = path.join(files, n);
      fs.writeFileSync(p, `${n}\n`);
      return p;
    });
    await h.dialogs({ open: [first, second, third] });

    await tabTo(page, 'Share File', (f) => f.role === 'button' && f.text === 'Share File');
    await page.keyboard.press('Enter');
    await page.locator('.share-file-name', { hasText: 'first.txt' }).waitFor();
    assert.equal((await focused(page)).inDialog, true, 'the dialog takes the focus as it opens');
    await page.waitForFunction(() => document.activeElement?.id === 'share-title');

    // Tab and Shift+Tab go round the dialog's four controls and never behind it.
    for (const key of ['Tab', 'Shift+Tab']) {
      const seen = new Set();
      for (let i = 0; i < 9; i += 1) {
        await page.keyboard.press(key);
        const f = await focused(page);
        assert.equal(f.inDialog, true, `${key} #${i + 1} left the dialog for ${f.role} "${f.text}"`);
        seen.add(f.id || f.text);
      }
      assert.deepEqual([...seen].sort(), ['Cancel', 'Close', 'Share', 'share-title'], key);
    }

    // Focus sent behind the dim layer comes back, so Enter cannot start a second choice.
    await page.locator('#share-title').focus();
    await page.locator('.main-header button', { hasText: 'Share File' }).focus();
    assert.equal((await focused(page)).id, 'share-title');
    await page.locator('.vs-modal-close').focus();
    await page.locator('.quick-action', { hasText: 'Share' }).focus();
    assert.equal((await focused(page)).text, 'Close');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    // Tab from the close button reaches the title field, where Enter confirms this share.
    await page.locator('.vs-modal').waitFor({ state: 'detached' });
    await page.locator('.vs-upload-item.completed', { hasText: 'first' }).waitFor();
    assert.equal(await dialogOpens(h), 1);
    const shares = (await h.calls()).filter((c) => c.cmd === 'engine_share_file');
    assert.deepEqual(shares.map((c) => c.args.filePath), [first]);
    assert.deepEqual(await focused(page), { role: 'button', text: 'Share File', id: '', inDialog: false }, 'the focus is back on the opener');

    // A click behind the open dialog that gets past the layer starts no second choice either.
    await page.keyboard.press('Enter');
    await page.locator('.share-file-name', { hasText: 'second.txt' }).waitFor();
    const opensFromClicks = await page.evaluate(() => {
      // The chooser call leaves the page within the click; count it there.
      let opens = 0;
      const inner = window.__VORSEL__.invoke;
      window.__VORSEL__.invoke = (cmd, args) => {
        if (cmd === 'plugin:dialog|open') opens += 1;
        return inner(cmd, args);
      };
      document.querySelector('.quick-share').click();
      document.querySelector('.main-header .btn-primary').click();
      window.__VORSEL__.invoke = inner;
      return opens;
    });
    assert.equal(opensFromClicks, 0);
    assert.equal(await dialogOpens(h), 2);
    assert.equal(await page.locator('.share-file-name').innerText(), 'second.txt');
    await page.keyboard.press('Escape');
    await page.locator('.vs-modal').waitFor({ state: 'detached' });
    assert.equal((await focused(page)).text, 'Share File', 'Escape gives the focus back');

    // The drop card is a tab stop of its own and opens the chooser with Space.
    await tabTo(page, 'the drop card', (f) => f.role === 'button' && f.text.includes('Drop files here'));
    await page.keyboard.press('Space');
    await page.locator('.share-file-name', { hasText: 'third.txt' }).waitFor();
    await page.locator('.vs-modal-footer .btn-secondary').click();
    await page.locator('.vs-modal').waitFor({ state: 'detached' });
    assert.match((await focused(page)).text, /Drop files here/);
    assert.equal(await dialogOpens(h), 3);
    assert.equal((await h.calls()).filter((c) => c.cmd === 'engine_share_file').length, 1);
    await page.close();
  });
});
