// The localisation module (ui/i18n.js): language matching, loading with English beneath,
// plural forms, placeholders, the markup marks, number and date formatting, website prefixes.
// Most tests run on fixtures/ui1/i18n.html, which fetches the controlled locale files of
// fixtures/ui1/locales/; one runs on the real bubble page with the real files of ui/locales/.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { readLocale, setLanguages, setTimezone } from './ui1-helpers.js';

const env = pageSuite();
const FIXTURE = '/fixtures/ui1/i18n.html';

// The locale requests a page makes, as paths, in order.
function recordLocaleRequests(page) {
  const paths = [];
  page.on('request', (request) => {
    const { pathname } = new URL(request.url());
    if (pathname.includes('/locales/')) paths.push(pathname);
  });
  return paths;
}

async function openFixture(path = FIXTURE) {
  const opened = await env.open(path, { shell: 'none' });
  await opened.page.waitForFunction(() => typeof window.I18N === 'object');
  return opened;
}

const load = (page, pref) => page.evaluate((code) => I18N.load(code), pref);
const t = (page, key, vars) => page.evaluate(([k, v]) => I18N.t(k, v), [key, vars]);

test('the language list holds the 50 codes of the locale files, he and ar right-to-left', async () => {
  const { page, errors } = await openFixture();
  const langs = await page.evaluate(() => I18N.LANGS);
  const embedded = [
    'af', 'ar', 'bg', 'ca', 'cs', 'da', 'de', 'de-CH', 'el', 'en', 'en-AU', 'en-GB', 'es',
    'es-419', 'et', 'eu', 'fi', 'fr', 'fr-CA', 'gl', 'he', 'hr', 'hu', 'id', 'is', 'it', 'ja',
    'ko', 'lb', 'lt', 'lv', 'ms', 'mt', 'nb', 'nl', 'pl', 'pt-BR', 'pt-PT', 'ro', 'ru', 'sk',
    'sl', 'sr', 'sv', 'th', 'tr', 'uk', 'vi', 'zh-Hans', 'zh-Hant',
  ];
  const codes = langs.map((entry) => entry.code);
  assert.equal(langs.length, 50);
  assert.deepEqual([...codes].sort(), [...embedded].sort());
  assert.deepEqual(langs[0], { code: 'en', name: 'English (US)' });
  assert.deepEqual(langs.at(-1), { code: 'th', name: 'ไทย' });
  assert.deepEqual(
    langs.filter((entry) => 'dir' in entry).map((entry) => [entry.code, entry.dir]),
    [['he', 'rtl'], ['ar', 'rtl']],
  );
  assert.ok(langs.every((entry) => typeof entry.name === 'string' && entry.name.length > 0));
  assert.deepEqual(await page.evaluate(() => Object.keys(I18N)), [
    'LANGS', 'load', 't', 'has', 'translateDom', 'num', 'fmtDate', 'sitePrefix', 'systemLang', 'lang',
  ]);
  assert.deepEqual(errors, []);
});

test('before the first load the code is en and every key gives itself back', async () => {
  const { page } = await openFixture();
  assert.equal(await page.evaluate(() => I18N.lang()), 'en');
  assert.equal(await t(page, 'main.ask'), 'main.ask');
  assert.equal(await page.evaluate(() => I18N.has('main.ask')), false);
  assert.equal(await page.evaluate(() => I18N.sitePrefix()), '');
  assert.equal(await page.locator('#plain').textContent(), 'Ask Quillbox');
});

test('the system language is the first tag that matches, by the rules in their order', async () => {
  const { page } = await openFixture();
  const cases = [
    [['es-ES', 'en'], 'es-419'],  // the base rule of es wins over the later tag
    [['es'], 'es'],
    [['es-MX'], 'es-419'],
    [['pt-AO', 'de'], 'de'],  // pt-AO matches nothing: no code pt of its own
    [['pt-AO', 'pt'], 'pt-BR'],
    [['nn-NO'], 'en'],
    [['nn'], 'nb'],
    [['no'], 'nb'],
    [['iw'], 'he'],
    [['EN-gb'], 'en-GB'],
    [['en-US'], 'en'],
    [['en-NZ'], 'en-AU'],
    [['en-IE'], 'en-GB'],
    [['de-LI'], 'de-CH'],
    [['de-AT'], 'de'],
    [['fr-CA'], 'fr-CA'],
    [['fr-BE'], 'fr'],
    [['zh-TW'], 'zh-Hant'],
    [['zh-hk'], 'zh-Hant'],
    [['zh-Hant-HK'], 'zh-Hant'],
    [['zh-CN'], 'zh-Hans'],
    [['zh-SG'], 'zh-Hans'],
    [['zh'], 'zh-Hans'],
    [['ZH-HANS'], 'zh-Hans'],
    [['xx', 'yy-ZZ'], 'en'],
    [['sr-Latn-RS'], 'sr'],
  ];
  for (const [tags, expected] of cases) {
    await setLanguages(page, tags);
    assert.equal(await page.evaluate(() => I18N.systemLang()), expected, tags.join(', '));
  }
  // No list: the single language counts.
  await setLanguages(page, null, 'ja-JP');
  assert.equal(await page.evaluate(() => I18N.systemLang()), 'ja');
});

test('load takes an exact supported code, else the system language', async () => {
  const { page } = await openFixture();
  await setLanguages(page, ['de-AT', 'en']);
  const cases = [
    ['fr-CA', 'fr-CA'],
    ['', 'de'],
    [undefined, 'de'],
    ['EN', 'de'],  // a supported code in another case is not the code
    ['fr_CA', 'de'],
    ['klingon', 'de'],
    ['en', 'en'],
  ];
  for (const [pref, expected] of cases) {
    assert.equal(await load(page, pref), expected, String(pref));
    assert.equal(await page.evaluate(() => I18N.lang()), expected);
    assert.equal(await page.evaluate(() => document.documentElement.lang), expected);
  }
});

test('the code changes at once, before the texts arrive', async () => {
  const { page } = await openFixture();
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  await page.route('**/locales/de.json', async (route) => {
    await gate;
    await route.continue();
  });
  await page.evaluate(() => {
    window.pending = I18N.load('de');
  });
  assert.equal(await page.evaluate(() => I18N.lang()), 'de');
  assert.equal(await t(page, 'main.ask'), 'main.ask');
  release();
  assert.equal(await page.evaluate(() => window.pending), 'de');
  assert.equal(await t(page, 'main.ask'), 'Quillbox fragen');
});

test('fr-CA reads the English and the Canadian file, and lacks fall back to English, not fr', async () => {
  const { page, errors } = await openFixture();
  const requested = recordLocaleRequests(page);
  await load(page, 'fr-CA');
  assert.deepEqual([...requested].sort(), [
    '/fixtures/ui1/locales/en.json',
    '/fixtures/ui1/locales/fr-CA.json',
  ]);
  assert.equal(await t(page, 'common.cancel'), 'Annuler (Canada)');
  assert.equal(await t(page, 'main.yourText'), 'Your text');  // fr has "Votre texte"
  assert.equal(await page.evaluate(() => I18N.has('_note')), true);

  // English alone reads one file; the English file is read anew at every load.
  requested.length = 0;
  await load(page, 'en');
  await load(page, 'en');
  assert.deepEqual(requested, ['/fixtures/ui1/locales/en.json', '/fixtures/ui1/locales/en.json']);
  assert.equal(await t(page, 'common.cancel'), 'Cancel');
  assert.deepEqual(errors, []);
});

test('he and ar set the page right-to-left, every other code left-to-right', async () => {
  const { page } = await openFixture();
  for (const [code, dir] of [['he', 'rtl'], ['de', 'ltr'], ['ar', 'rtl'], ['en', 'ltr'], ['fa', 'ltr']]) {
    await setLanguages(page, ['en']);
    const chosen = await load(page, code);
    const root = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
    assert.deepEqual(root, [chosen, dir], code);
  }
});

test('t fills plural forms and placeholders in one pass, numbers through num', async () => {
  const { page } = await openFixture();
  await load(page, 'en');
  const tooLong =
    'Quillbox can work with up to 20,000 characters (about 3,000 words) at a time. ' +
    'Remove 15 characters, or select a smaller part in your app.';
  const cases = [
    ['turn.size', { n: 1 }, '· 1 character'],
    ['turn.size', { n: 0 }, '· 0 characters'],
    ['turn.size', { n: 2 }, '· 2 characters'],
    ['turn.size', { n: 1234 }, '· 1,234 characters'],
    ['turn.size', undefined, '· {n} characters'],
    ['turn.size', { n: null }, '· null characters'],
    ['turn.size', { n: '1' }, '· 1 character'],  // a text is written as it is
    ['main.tooLong', { limit: 20000, extra: 15 }, tooLong],
    ['main.askLabel', undefined, 'Ask: {question}'],
    ['main.askLabel', { question: 'Why {n}? <b>1</b>' }, 'Ask: Why {n}? <b>1</b>'],
    ['fixture.pair', { a: '{b}', b: 'B' }, '{b} then B'],
    ['fixture.pair', { b: 2.5 }, '{a} then 2.5'],
    ['fixture.empty', undefined, ''],
    ['no.such.key', { n: 1 }, 'no.such.key'],
    ['fixture.badPlural', { n: 2 }, 'fixture.badPlural'],  // neither "other" nor the category
    ['fixture.badPlural', { n: 1 }, 'only one'],
    ['constructor', undefined, 'constructor'],
    ['_note', undefined, 'Texts of the localisation fixture.'],
  ];
  for (const [key, vars, expected] of cases) {
    assert.equal(await t(page, key, vars), expected, `${key} ${JSON.stringify(vars)}`);
  }
  assert.equal(await page.evaluate(() => I18N.has('no.such.key')), false);
  assert.equal(await page.evaluate(() => I18N.has('fixture.empty')), true);

  await load(page, 'de');
  assert.equal(await t(page, 'main.tooLong', { limit: 20000, extra: 15 }), tooLong.replace('20,000', '20.000'));
  assert.equal(await page.evaluate(() => I18N.num(1234567.5)), '1.234.567,5');
});

test('plural categories follow the language: six in Arabic, "other" when a form is missing', async () => {
  const { page } = await openFixture();
  await load(page, 'ar');
  const arabic = (n) => page.evaluate((value) => new Intl.NumberFormat('ar').format(value), n);
  for (const [n, form] of [[0, 'zero'], [1, 'one'], [2, 'two'], [3, 'few'], [11, 'many'], [100, 'other']]) {
    const expected = n === 1 || n === 2 ? form : `${form} ${await arabic(n)}`;
    assert.equal(await t(page, 'turn.size', { n }), expected, `ar ${n}`);
  }
  await load(page, 'pl');
  for (const [n, expected] of [[1, 'one 1'], [3, 'few 3'], [5, 'other 5'], [22, 'few 22']]) {
    assert.equal(await t(page, 'turn.size', { n }), expected, `pl ${n}`);
  }
});

test('translateDom fills text, markup and attributes, under the given root only', async () => {
  const { page } = await openFixture();
  await load(page, 'de');
  assert.equal(await page.locator('#plain').textContent(), 'Quillbox fragen');
  // A text mark never becomes markup, even when the text holds tags.
  assert.equal(await page.locator('#markupAsText').textContent(), '<b>bold</b> <img src=x>');
  assert.equal(await page.locator('#markupAsText > *').count(), 0);
  // A markup mark rebuilds the child elements of the text.
  assert.equal(await page.locator('#tip span[data-shortcut]').count(), 1);
  assert.equal(await page.locator('#tip').textContent(), 'Tip: press  to open Quillbox from anywhere.');
  const attrs = await page.locator('#attrs').evaluate((el) => [el.getAttribute('aria-label'), el.title]);
  assert.deepEqual(attrs, ['Einstellungen', 'Close (Esc)']);

  await page.evaluate(() => {
    document.getElementById('plain').textContent = 'changed';
    document.getElementById('subText').textContent = 'changed';
    I18N.translateDom(document.getElementById('sub'));
  });
  assert.equal(await page.locator('#plain').textContent(), 'changed');
  assert.equal(await page.locator('#subText').textContent(), 'Quillbox fragen');

  // An element given as the root is translated itself.
  const own = await page.evaluate(() => {
    const el = document.createElement('b');
    el.setAttribute('data-i18n', 'head.settings');
    el.setAttribute('data-i18n-attr', 'title:main.ask  broken: :x aria-label:head.settings');
    I18N.translateDom(el);
    return [el.textContent, el.title, el.getAttribute('aria-label')];
  });
  assert.deepEqual(own, ['Einstellungen', 'Quillbox fragen', 'Einstellungen']);
});

test('a missing, broken or non-object locale file counts as empty', async () => {
  const { page, errors } = await openFixture();
  for (const code of ['ja', 'ko', 'he']) {  // not JSON, an array, missing
    assert.equal(await load(page, code), code);
    assert.equal(await t(page, 'main.ask'), 'Ask Quillbox', code);
    assert.equal(await page.locator('#plain').textContent(), 'Ask Quillbox', code);
  }
  assert.deepEqual(errors, []);
});

test('without the English file, keys the language lacks show as their names', async () => {
  const { page, errors } = await openFixture('/fixtures/ui1/noen/page.html');
  await load(page, 'de');
  assert.equal(await t(page, 'main.ask'), 'Quillbox fragen');
  assert.equal(await t(page, 'head.closeEsc'), 'head.closeEsc');
  assert.equal(await page.locator('#attrs').getAttribute('title'), 'head.closeEsc');
  assert.deepEqual(errors, []);
});

test('overlapping loads: the code of the last started, the texts of the last finished', async () => {
  const { page } = await openFixture();
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  await page.route('**/locales/de.json', async (route) => {
    await gate;
    await route.continue();
  });
  await page.evaluate(() => {
    window.first = I18N.load('de');
  });
  await load(page, 'fr');
  assert.equal(await t(page, 'main.yourText'), 'Votre texte');
  release();
  await page.evaluate(() => window.first);
  assert.equal(await page.evaluate(() => I18N.lang()), 'fr');
  assert.equal(await t(page, 'main.ask'), 'Quillbox fragen');
});

test('sitePrefix is empty for en and the lower-cased code otherwise', async () => {
  const { page } = await openFixture();
  for (const [code, prefix] of [['en', ''], ['en-GB', '/en-gb'], ['de', '/de'], ['zh-Hans', '/zh-hans'], ['es-419', '/es-419']]) {
    await load(page, code);
    assert.equal(await page.evaluate(() => I18N.sitePrefix()), prefix, code);
  }
});

test('fmtDate writes the day of the ISO text briefly, in the page language', async () => {
  const { page } = await openFixture();
  await setTimezone(page, 'America/Los_Angeles');  // west of UTC: midnight UTC is the day before
  await load(page, 'en');
  const fmt = (iso) => page.evaluate((value) => I18N.fmtDate(value), iso);
  assert.equal(await fmt(''), '');
  assert.equal(await fmt(undefined), '');
  assert.equal(await fmt(null), '');
  assert.equal(await fmt('2025-03-05'), 'Mar 5, 2025');
  assert.equal(await fmt('2025-03-05T12:00:00Z'), 'Mar 5, 2025');
  assert.equal(await fmt('2025-03-05T02:00:00Z'), 'Mar 4, 2025');  // a moment: its local day
  assert.equal(await fmt('soon'), '');
  await load(page, 'de');
  assert.equal(await fmt('2025-03-05'), '5. März 2025');
});

test('the real bubble page loads fr-CA from ui/locales with English beneath', async () => {
  const { page, core, errors } = await env.open('/bubble.html', { answers: { get_settings: { hold: true } } });
  await core.waitForInvoke('get_settings');
  const requested = recordLocaleRequests(page);
  assert.equal(await load(page, 'fr-CA'), 'fr-CA');
  assert.deepEqual([...requested].sort(), ['/locales/en.json', '/locales/fr-CA.json']);
  const english = readLocale('en');
  let canadian = {};
  try {
    canadian = readLocale('fr-CA');
  } catch {
    // Not written yet: English shows.
  }
  const expected = canadian['bubble.title'] ?? english['bubble.title'];
  assert.equal(typeof expected, 'string');
  assert.equal(await page.locator('button').getAttribute('title'), expected);
  assert.deepEqual(errors, []);
});
