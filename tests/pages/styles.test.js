// The panel styles (ui/modernist.css, ui/chat.css) on the style fixture fixtures/ui1/styles.html,
// which shows every component class of the panel: the web-font import and its fallback, light and
// dark by data-mode and the system, the theme colours, focus rings, the state marks, reduced
// motion, right-to-left, and screenshots in light, dark and right-to-left.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { openPanel, uiSettings, waitForView } from './chat-helpers.js';
import { shotPath } from './ui1-helpers.js';

const env = pageSuite();

const FONT_SHEET = 'https://fonts.googleapis.com/css2?family=Archivo:wght@400;600;800&display=swap';
const ACCENT = 'rgb(236, 48, 19)';
const LIGHT = { bg: 'rgb(243, 242, 242)', surface: 'rgb(234, 233, 233)', text: 'rgb(32, 30, 29)', muted: 'rgb(96, 93, 93)' };
const DARK = { bg: 'rgb(22, 21, 20)', surface: 'rgb(33, 31, 30)', text: 'rgb(239, 236, 235)', muted: 'rgb(186, 182, 182)' };
const ERROR = 'rgb(198, 40, 40)';

async function openStyles(query = '', { scheme = 'light', reducedMotion = 'no-preference' } = {}) {
  const opened = await env.open('/fixtures/ui1/styles.html' + query, {
    shell: 'none',
    before: (page) => page.emulateMedia({ colorScheme: scheme, reducedMotion }),
  });
  await opened.page.locator('body[data-ready="true"]').waitFor();
  return opened;
}

// Computed style properties of the first element matching each selector.
function styles(page, selector, props) {
  return page.evaluate(
    ([sel, names]) => {
      const el = document.querySelector(sel);
      if (!el) throw new Error('no element ' + sel);
      const s = getComputedStyle(el);
      return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n)]));
    },
    [selector, props],
  );
}

// The mode the panel shows, read from what it draws.
async function shownMode(page) {
  const s = await styles(page, '#mainPanel', ['background-color', 'color', 'border-top-color']);
  const muted = await styles(page, '#mainPanel .lbl', ['color']);
  const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
  for (const [name, tokens] of [['light', LIGHT], ['dark', DARK]]) {
    if (s['background-color'] === tokens.bg) {
      assert.equal(s.color, tokens.text);
      assert.equal(s['border-top-color'], tokens.text);
      assert.equal(muted.color, tokens.muted);
      assert.equal(scheme, name);
      return name;
    }
  }
  return `unknown ${s['background-color']}`;
}

test('the web-font sheet is the first rule; without network the fallback fonts apply', async () => {
  const { page, blocked } = await openStyles();
  const first = await page.evaluate(() => {
    const sheet = [...document.styleSheets].find((s) => s.href && s.href.endsWith('/modernist.css'));
    const rule = sheet.cssRules[0];
    return { type: rule.constructor.name, href: rule.href };
  });
  assert.deepEqual(first, { type: 'CSSImportRule', href: FONT_SHEET });
  assert.ok(blocked.includes(FONT_SHEET), JSON.stringify(blocked));
  assert.deepEqual(await env.violations(page), []);
  const body = await styles(page, 'body', ['font-family', 'font-size']);
  assert.match(body['font-family'], /^Archivo, system-ui, .*sans-serif$/);
  assert.equal(body['font-size'], '14px');
  // No Archivo face arrived: the text is drawn in the fallback fonts, at the same sizes.
  assert.equal(await page.evaluate(() => [...document.fonts].some((face) => /Archivo/.test(face.family))), false);
  const heading = await styles(page, '#welcomePanel .gate .title', ['font-family', 'font-size', 'font-weight']);
  assert.deepEqual(heading, { 'font-family': body['font-family'], 'font-size': '30px', 'font-weight': '800' });
});

test('dark tokens for data-mode dark, or for a dark system unless data-mode is light', async () => {
  const { page } = await openStyles();
  const cases = [
    [null, 'light', 'light'],
    [null, 'dark', 'dark'],  // no attribute yet, as before the first apply
    ['system', 'light', 'light'],
    ['system', 'dark', 'dark'],
    ['light', 'dark', 'light'],
    ['light', 'light', 'light'],
    ['dark', 'light', 'dark'],
    ['dark', 'dark', 'dark'],
  ];
  for (const [mode, scheme, expected] of cases) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate((m) => {
      const root = document.documentElement;
      if (m === null) root.removeAttribute('data-mode');
      else root.setAttribute('data-mode', m);
    }, mode);
    assert.equal(await shownMode(page), expected, `data-mode ${mode} with a ${scheme} system`);
  }
});

test('"system" follows the system live; a forced mode does not', async () => {
  const { page } = await openStyles('?mode=system');
  assert.equal(await shownMode(page), 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await shownMode(page), 'dark');
  await page.evaluate(() => QUILLBOX.apply({ appearance: 'light', theme: 'violet' }));
  assert.equal(await shownMode(page), 'light');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => QUILLBOX.apply({ appearance: 'dark', theme: 'violet' }));
  assert.equal(await shownMode(page), 'dark');
});

test('the theme colours reach the accent buttons and the icon tiles only', async () => {
  const { page } = await openStyles('', { scheme: 'light' });
  const accent = ['background-image', 'background-color', 'color'];
  // Before apply: the violet defaults of the sheet.
  const violet = await styles(page, '#replaceBtn', accent);
  assert.match(violet['background-image'], /linear-gradient\(135deg, rgb\(109, 93, 252\), rgb\(180, 85, 247\)\)/);
  assert.equal(violet.color, 'rgb(255, 255, 255)');
  await page.evaluate(() => QUILLBOX.apply({ appearance: 'system', theme: 'ocean' }));
  for (const selector of ['#replaceBtn', '#sendBtn', '#startBtn', '#saveBtn']) {
    const s = await styles(page, selector, accent);
    assert.match(s['background-image'], /rgb\(29, 78, 216\), rgb\(8, 145, 178\)/, selector);
  }
  // Secondary buttons, chips and the strip keep the neutral palette.
  for (const selector of ['#copyBtn', '#chips .chip', '#backBtn', '#strip']) {
    const s = await styles(page, selector, ['background-image', 'color']);
    assert.equal(s['background-image'], 'none', selector);
    assert.equal(s.color, LIGHT.text, selector);
  }
  const tile = await page.evaluate(() => {
    const svg = document.querySelector('#icons .cur-tile');
    return [getComputedStyle(svg.querySelector('rect')).fill, getComputedStyle(svg.querySelector('.nib')).fill];
  });
  assert.deepEqual(tile, ['rgb(29, 78, 216)', 'rgb(255, 255, 255)']);
  const stroke = await styles(page, '.preview .cur-tile .stroke', ['fill', 'stroke', 'stroke-linecap', 'stroke-linejoin']);
  assert.deepEqual(stroke, { fill: 'none', stroke: 'rgb(255, 255, 255)', 'stroke-linecap': 'round', 'stroke-linejoin': 'round' });
  // The mark tiles stay in the text colour whatever the theme.
  const mark = await page.evaluate(() => {
    const svg = document.querySelector('#mainPanel .head svg.mark');
    return [getComputedStyle(svg.querySelector('rect')).fill, getComputedStyle(svg.querySelector('path')).fill];
  });
  assert.deepEqual(mark, [LIGHT.text, LIGHT.bg]);
});

test('Ink in dark mode gives near-white accent buttons with near-black text', async () => {
  const { page } = await openStyles('?mode=dark&theme=ink');
  for (const selector of ['#replaceBtn', '#sendBtn', '#saveBtn']) {
    const s = await styles(page, selector, ['background-color', 'background-image', 'color']);
    assert.deepEqual(s, { 'background-color': DARK.text, 'background-image': 'none', color: DARK.bg }, selector);
  }
  await page.evaluate(() => QUILLBOX.apply({ appearance: 'light', theme: 'ink' }));
  const light = await styles(page, '#replaceBtn', ['background-color', 'color']);
  assert.deepEqual(light, { 'background-color': LIGHT.text, color: LIGHT.bg });
});

test('keyboard focus rings are the accent in every theme and mode, inside or outside', async () => {
  const rings = [
    ['#chips .chip', '-2px'],
    // A version's focus is on its radio; the ring goes round the whole version.
    ['#turnTwo .pick', '-2px', '#turnTwo'],
    ['#settingsBtn', '-2px'],
    ['#startBtn', '-3px'],
    ['#stripLink', '2px'],
    ['#modes [role="radio"]', '2px'],
    ['#langSelect', '2px'],
    ['#icons [role="radio"]', '2px'],
    ['#sc-name', '0px'],
  ];
  const { page } = await openStyles();
  for (const look of [{}, { appearance: 'dark', theme: 'ink' }, { appearance: 'light', theme: 'forest' }]) {
    await page.evaluate((settings) => QUILLBOX.apply(settings), look);
    for (const [selector, offset, ringOn = selector] of rings) {
      const ring = await page.evaluate(([sel, on]) => {
        const el = document.querySelector(sel);
        el.focus({ focusVisible: true });
        const s = getComputedStyle(document.querySelector(on));
        return { visible: el.matches(':focus-visible'), style: s.outlineStyle, width: s.outlineWidth, color: s.outlineColor, offset: s.outlineOffset };
      }, [selector, ringOn]);
      assert.deepEqual(ring, { visible: true, style: 'solid', width: '2px', color: ACCENT, offset }, `${JSON.stringify(look)} ${selector}`);
    }
    // The editor field's border turns the accent too; its caret is the accent.
    assert.deepEqual(await styles(page, '#sc-name', ['border-top-color', 'caret-color']), {
      'border-top-color': ACCENT,
      'caret-color': ACCENT,
    });
  }
});

test('theme swatches keep their own outline; a mouse press shows no ring', async () => {
  const { page } = await openStyles('?theme=ocean');
  const swatch = (id) =>
    page.evaluate((theme) => {
      const el = document.querySelector(`#themes [data-theme="${theme}"]`);
      el.focus({ focusVisible: true });
      const s = getComputedStyle(el);
      return { checked: el.getAttribute('aria-checked'), color: s.outlineColor, offset: s.outlineOffset, check: getComputedStyle(el.querySelector('svg')).visibility };
    }, id);
  assert.deepEqual(await swatch('ocean'), { checked: 'true', color: LIGHT.text, offset: '2px', check: 'visible' });
  assert.deepEqual(await swatch('rose'), { checked: 'false', color: 'rgba(0, 0, 0, 0)', offset: '2px', check: 'hidden' });
  await page.locator('#copyBtn').click();
  const pressed = await page.evaluate(() => {
    const el = document.getElementById('copyBtn');
    return [document.activeElement === el, el.matches(':focus-visible'), getComputedStyle(el).outlineStyle];
  });
  assert.deepEqual(pressed, [true, false, 'none']);
});

test('every state mark gives its look', async () => {
  const { page } = await openStyles();
  const cases = [
    ['#stopIcon', { display: 'none' }],  // hidden attribute, inside a flex row
    ['#askCount', { display: 'none' }],
    ['#empty', { display: 'none' }],
    ['#statesPanel .plain.ico[aria-pressed="true"]', { 'background-color': LIGHT.text, color: LIGHT.bg }],
    ['#settingsBtn', { 'background-color': 'rgba(0, 0, 0, 0)', color: LIGHT.text }],
    ['#statesPanel .plain.ico:disabled', { opacity: '0.45', cursor: 'not-allowed' }],
    ['#darkStrip', { 'background-color': LIGHT.text, color: LIGHT.bg }],
    ['#strip', { 'background-color': LIGHT.surface, color: LIGHT.text }],
    ['#reopenBtn', { opacity: '0.6', 'pointer-events': 'none' }],
    ['#cancelSignInBtn', { opacity: '1', 'pointer-events': 'auto' }],
    ['#waitDots > .on', { 'background-color': LIGHT.text }],
    ['#waitDots > :not(.on)', { 'background-color': 'rgba(0, 0, 0, 0)' }],
    ['#overCount', { color: ERROR, 'font-weight': '700' }],
    ['#srcCount', { color: LIGHT.muted, 'font-weight': '400', 'font-variant-numeric': 'tabular-nums' }],
    ['#srcNote', { color: ERROR, 'font-size': '12px' }],
    ['#offChips', { opacity: '0.45', 'mask-image': 'linear-gradient(rgb(0, 0, 0) calc(100% - 16px), rgba(0, 0, 0, 0))' }],
    ['#chips', { opacity: '1', 'mask-image': 'none', 'max-height': '74px', 'overflow-y': 'auto', 'scrollbar-width': 'none' }],
    ['#offChips .chip', { cursor: 'default' }],
    ['#chips .chip', { cursor: 'pointer' }],
    ['#turnTwo', { 'background-color': LIGHT.surface }],
    ['#turnTwo .box', { 'background-color': LIGHT.text }],
    ['#turnOne .box', { 'background-color': 'rgba(0, 0, 0, 0)' }],
    ['#streamingTurn', { 'background-color': 'rgba(0, 0, 0, 0)' }],  // selected but alone
    ['#turnErr .body', { 'font-size': '14px', 'font-weight': '600' }],
    ['#turnOne .body', { 'font-size': '15px', 'font-weight': '400', 'white-space': 'pre-wrap', 'overflow-wrap': 'anywhere' }],
    ['#turnTwo .cut', { color: ERROR, 'margin-top': '-6px' }],
    ['#editingRow', { 'background-color': LIGHT.surface }],
    ['#scList > li:not(.editing)', { 'background-color': 'rgba(0, 0, 0, 0)' }],
    ['#modes [aria-checked="true"]', { 'background-color': LIGHT.text, color: LIGHT.bg }],
    ['#modes [aria-checked="false"]', { 'background-color': 'rgba(0, 0, 0, 0)', color: LIGHT.text }],
    ['#icons [aria-checked="true"]', { 'border-top-width': '2px', 'border-top-color': LIGHT.text, 'background-color': LIGHT.surface }],
    ['#icons [aria-checked="false"]', { 'border-top-width': '1px', 'background-color': 'rgba(0, 0, 0, 0)' }],
    ['#mainPanel .head', { 'border-bottom-width': '2px', 'padding-left': '16px', 'padding-right': '12px' }],
    ['#mainPanel .brand', { 'font-size': '17px', 'font-weight': '800' }],
  ];
  for (const [selector, expected] of cases) {
    const actual = await styles(page, selector, Object.keys(expected));
    assert.deepEqual(actual, expected, selector);
  }
});

test('the panel never scrolls: the versions scroll and the Ask box stays at the bottom', async () => {
  const { page } = await openStyles();
  const layout = await page.evaluate(() => {
    const panel = document.getElementById('mainPanel').getBoundingClientRect();
    const thread = document.getElementById('thread');
    const composer = document.getElementById('composer').getBoundingClientRect();
    return {
      panelHeight: panel.height,
      overflowing: thread.scrollHeight > thread.clientHeight,
      threadScrolls: getComputedStyle(thread).overflowY,
      gapBelowComposer: Math.round(panel.bottom - composer.bottom),
    };
  });
  assert.deepEqual(layout, { panelHeight: 640, overflowing: true, threadScrolls: 'auto', gapBelowComposer: 2 });
});

test('the streaming caret blinks in one step each second, and stands still with reduced motion', async () => {
  const { page, context } = await openStyles();
  const animation = await styles(page, '#caret', ['animation-name', 'animation-duration', 'animation-timing-function', 'animation-iteration-count']);
  assert.deepEqual(animation, {
    'animation-name': 'qb-blink',
    'animation-duration': '1s',
    'animation-timing-function': 'steps(1)',
    'animation-iteration-count': 'infinite',
  });
  const samples = await page.evaluate(() => {
    const caret = document.getElementById('caret');
    const [blink] = caret.getAnimations();
    blink.pause();
    return [0, 250, 490, 500, 750, 999, 1250].map((ms) => {
      blink.currentTime = ms;
      return [ms, getComputedStyle(caret).opacity];
    });
  });
  assert.deepEqual(samples, [[0, '1'], [250, '1'], [490, '1'], [500, '0'], [750, '0'], [999, '0'], [1250, '1']]);
  await context.close();

  const reduced = await openStyles('', { reducedMotion: 'reduce' });
  const still = await reduced.page.evaluate(() => {
    const caret = document.getElementById('caret');
    const s = getComputedStyle(caret);
    return { name: s.animationName, running: caret.getAnimations().length, opacity: s.opacity, width: s.width };
  });
  assert.deepEqual(still, { name: 'none', running: 0, opacity: '1', width: '2px' });
});

test('right-to-left mirrors the arrows and footer icons and swaps start and end', async () => {
  const read = (page) =>
    page.evaluate(() => {
      const flip = (sel) => getComputedStyle(document.querySelector(sel)).transform;
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
      const select = rect('#langSelect');
      const chevron = rect('#langSelect + span svg');
      return {
        send: flip('#sendIcon svg'),
        strip: flip('#stripLink svg'),
        foot: flip('#startBtn svg'),
        chip: flip('#manageBtn svg'),
        // The "+" keeps 8px from the panel's outer edge on whichever side it ends up.
        plusFromEdge: (() => {
          const plus = rect('#manageBtn');
          const band = document.querySelector('#manageBtn').parentElement.getBoundingClientRect();
          return document.documentElement.dir === 'rtl' ? Math.round(plus.left - band.left)
                                                        : Math.round(band.right - plus.right);
        })(),
        brandBeforeButtons: rect('#mainPanel .brand').left < rect('#settingsBtn').left,
        chevronFromLeft: Math.round(chevron.left - select.left),
        chevronFromRight: Math.round(select.right - chevron.right),
        paddingLeft: getComputedStyle(document.querySelector('#mainPanel .head')).paddingLeft,
      };
    });
  const ltr = await read((await openStyles()).page);
  assert.deepEqual(ltr, {
    send: 'none', strip: 'none', foot: 'none', chip: 'none', plusFromEdge: 8, brandBeforeButtons: true,
    chevronFromLeft: ltr.chevronFromLeft, chevronFromRight: 10, paddingLeft: '16px',
  });
  assert.ok(ltr.chevronFromLeft > 300);
  const rtl = await read((await openStyles('?dir=rtl')).page);
  const mirrored = 'matrix(-1, 0, 0, 1, 0, 0)';
  assert.deepEqual(rtl, {
    send: mirrored, strip: mirrored, foot: mirrored, chip: 'none', plusFromEdge: 8, brandBeforeButtons: false,
    chevronFromLeft: 10, chevronFromRight: rtl.chevronFromRight, paddingLeft: '16px',
  });
  assert.ok(rtl.chevronFromRight > 300);
});

// The footer of the view that shows: each button's box and the rule at its start.
function footLines(page) {
  return page.evaluate(() => {
    const foot = [...document.querySelectorAll('.view')].find((v) => !v.hidden).querySelector('.foot');
    return [...foot.children].map((b) => {
      const s = getComputedStyle(b);
      const r = b.getBoundingClientRect();
      const rule = s.borderLeftStyle === 'none' ? 'none' : `${s.borderLeftWidth} ${s.borderLeftStyle} ${s.borderLeftColor}`;
      return { id: b.id, left: r.left, right: r.right, rule };
    });
  });
}

test('the panel footers draw a 2-pixel divider between their buttons', async () => {
  const state = { settings: uiSettings(), accountError: { code: 'signed_out', message: 'M' } };
  const { page, core, errors } = await openPanel(env, state);
  await waitForView(page, 'signedOutView');
  await page.click('#signInBtn');
  await waitForView(page, 'waitingView');
  const divider = 'rgba(32, 30, 29, 0.4)';
  const waiting = await footLines(page);
  assert.deepEqual(waiting.map((b) => [b.id, b.rule]), [
    ['cancelSignInBtn', 'none'],
    ['reopenBtn', '2px solid ' + divider],
  ]);
  // Equal columns meeting at the rule, which takes 2 pixels of the second one.
  assert.equal(waiting[0].right, waiting[1].left);
  assert.ok(Math.abs((waiting[0].right - waiting[0].left) - (waiting[1].right - waiting[1].left)) < 1);
  await page.click('#cancelSignInBtn');
  await waitForView(page, 'signedOutView');
  await page.click('#settingsBtn');
  await waitForView(page, 'settingsView');
  assert.deepEqual((await footLines(page)).map((b) => [b.id, b.rule]), [
    ['backBtn', 'none'],
    ['saveBtn', '2px solid ' + divider],
  ]);
  // A footer of one button has no rule.
  await core.emit('show-view', 'welcome');
  await waitForView(page, 'welcomeView');
  assert.deepEqual((await footLines(page)).map((b) => b.rule), ['none']);
  assert.deepEqual(errors, []);
});

test('the language select: its box is the select, the chevron centred 10 px from its end', async () => {
  const state = { settings: uiSettings(), account: { accounts: true } };
  const { page, errors } = await openPanel(env, state);
  await page.click('#settingsBtn');
  await waitForView(page, 'settingsView');
  const measure = () => page.evaluate(() => {
    const select = document.getElementById('langSelect');
    const box = select.parentElement.getBoundingClientRect();
    const s = select.getBoundingClientRect();
    const chevron = select.parentElement.querySelector('svg').getBoundingClientRect();
    return {
      boxHeight: box.height,
      selectHeight: s.height,
      boxes: select.parentElement.getClientRects().length,
      centreOffset: (chevron.top + chevron.height / 2) - (s.top + s.height / 2),
      fromEnd: document.documentElement.dir === 'rtl' ? chevron.left - s.left : s.right - chevron.right,
      pointer: getComputedStyle(select.parentElement.querySelector('.glyph')).pointerEvents,
    };
  });
  for (const dir of ['ltr', 'rtl']) {
    await page.evaluate((d) => { document.documentElement.dir = d; }, dir);
    const m = await measure();
    assert.equal(m.boxHeight, m.selectHeight, dir);
    assert.equal(m.boxes, 1, dir);
    assert.ok(Math.abs(m.centreOffset) <= 1, `${dir}: the chevron is ${m.centreOffset} px off the centre`);
    assert.equal(Math.round(m.fromEnd), 10, dir);
    assert.equal(m.pointer, 'none', dir);
  }
  // A press on the chevron reaches the select beneath it.
  const hit = await page.evaluate(() => {
    const r = document.querySelector('#langSelect + .glyph svg').getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).id;
  });
  assert.equal(hit, 'langSelect');
  assert.deepEqual(errors, []);
});

test('screenshots: the style fixture in light, dark and right-to-left', async () => {
  const shots = [
    ['styles-light-violet.png', '', 'light'],
    ['styles-dark-ink.png', '?mode=dark&theme=ink', 'light'],
    ['styles-system-dark-rtl-forest.png', '?mode=system&theme=forest&dir=rtl', 'dark'],
  ];
  for (const [name, query, scheme] of shots) {
    const { page, context } = await openStyles(query, { scheme, reducedMotion: 'reduce' });
    const png = await page.screenshot({ path: shotPath(name), fullPage: true });
    assert.ok(png.length > 10000, name);
    await context.close();
  }
});
