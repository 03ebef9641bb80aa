// Screenshots of the chat panel at the window's size (440 × 640): the main view with a version
// streaming, the settings view and the welcome view, light and dark, in English and in Arabic
// (right to left). They go to the temporary folder of chat-helpers.js, for people to look at.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { SHOT_DIR, locale, openPanel, shotPath, shownView, uiSettings, waitForView } from './chat-helpers.js';

const env = pageSuite();

const SAMPLES = {
  en: {
    text: 'hi team, thanks for the update. i will look at the numbers tomorow and get back to you',
    first: 'Hi team, thanks for the update. I will look at the numbers tomorrow and get back to you.',
    second: 'Hey team! Thanks so much for the update. I’ll dig into the numbers tomorrow and',
    question: 'Make it sound friendlier',
  },
  ar: {
    text: 'مرحبا بالفريق، شكرا على التحديث. سانظر في الارقام غدا واعود اليكم',
    first: 'مرحبًا بالفريق، شكرًا على التحديث. سأنظر في الأرقام غدًا وأعود إليكم.',
    second: 'أهلًا يا فريق! شكرًا جزيلًا على التحديث. سأراجع الأرقام غدًا',
    question: 'اجعله أكثر ودًا',
  },
};

for (const lang of ['en', 'ar']) {
  test(`screenshots in ${lang}: welcome, main mid-stream and settings, light and dark`, async () => {
    const sample = SAMPLES[lang];
    const state = {
      settings: uiSettings({
        language: lang,
        trusted: false,
        cursorIcon: 'feather',
        currentApp: { id: 'com.apple.mail', name: 'Mail' },
      }),
      account: { accounts: true, email: 'ada@example.com' },
    };
    const { page, core, errors } = await openPanel(env, state, {
      answers: { chat: { hold: true } },
      before: async (p) => {
        await p.setViewportSize({ width: 440, height: 640 });
        await p.emulateMedia({ reducedMotion: 'reduce' });
      },
    });
    assert.equal(await page.getAttribute('html', 'dir'), lang === 'ar' ? 'rtl' : 'ltr');

    // One finished version and one streaming, with the permission strip above.
    await core.emit('assistant-open', { canReplace: true, mode: 'selection', text: sample.text, trusted: false });
    await waitForView(page, 'mainView');
    await page.click('#chips .chip >> nth=0');
    const first = await core.waitForInvoke('chat');
    await core.send(first.args.onEvent, { type: 'delta', text: sample.first });
    await core.resolve(first, null);
    await page.waitForFunction(() => document.querySelector('#thread .bar'));
    await page.fill('#ask', sample.question);
    await page.press('#ask', 'Enter');
    const second = await core.waitForInvoke('chat', { count: 2 });
    await core.send(second.args.onEvent, { type: 'delta', text: sample.second });
    await page.waitForFunction((text) => document.querySelectorAll('#thread .turn .body')[1]?.textContent === text, sample.second);

    await page.mouse.move(1, 1);  // no hover look in the shots
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const name of ['welcome', 'main', 'settings']) {
        await core.emit('show-view', name);
        await waitForView(page, name + 'View');
        if (name === 'main') {
          await page.evaluate(() => {
            document.getElementById('ask').blur();
            const thread = document.getElementById('thread');
            thread.scrollTop = thread.scrollHeight;
          });
        }
        const file = shotPath(`chat-${lang}-${scheme}-${name}.png`);
        const png = await page.screenshot({ path: file });
        assert.equal(await shownView(page), name + 'View');
        assert.ok(png.length > 15000, `${file}: ${png.length} bytes`);
        if (name === 'settings') {
          // The rest of the settings, scrolled to their end.
          await page.$eval('#settingsView .scroll', (area) => { area.scrollTop = area.scrollHeight; });
          await page.screenshot({ path: shotPath(`chat-${lang}-${scheme}-settings-end.png`) });
          await page.$eval('#settingsView .scroll', (area) => { area.scrollTop = 0; });
        }
      }
    }
    // The texts of the shots are the language's own.
    assert.equal(await page.textContent('#saveBtn .grow'), locale(lang)['common.save']);
    assert.deepEqual(errors, []);
    console.log(`screenshots in ${SHOT_DIR}`);
  });
}
