// The theme catalogue (ui/theme.js): lookups with their fallbacks, the markup of a cursor icon on
// its tile, the geometry of the drawn glyphs, and `apply` on the page root.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageSuite } from './lib/env.js';
import { readLocale } from './ui1-helpers.js';

const env = pageSuite();

async function openCatalogue() {
  const opened = await env.open('/fixtures/ui1/theme.html', { shell: 'none' });
  await opened.page.waitForFunction(() => typeof window.QUILLBOX === 'object');
  return opened;
}

// The markup of iconSvg, parsed in the page into a plain description.
function describeIcon(page, args) {
  return page.evaluate((list) => {
    const out = document.getElementById('out');
    out.innerHTML = QUILLBOX.iconSvg(...list);
    const attrs = (el) => Object.fromEntries(Array.from(el.attributes, (a) => [a.name, a.value]));
    const svg = out.firstElementChild;
    return {
      count: out.children.length,
      tag: svg.tagName.toLowerCase(),
      namespace: svg.namespaceURI,
      attrs: attrs(svg),
      children: Array.from(svg.children, (child) => ({
        tag: child.tagName.toLowerCase(),
        attrs: attrs(child),
        children: Array.from(child.children, (inner) => ({ tag: inner.tagName.toLowerCase(), attrs: attrs(inner) })),
      })),
    };
  }, args);
}

const TILE = { class: 'cur-tile', viewBox: '0 0 32 32', 'aria-hidden': 'true' };
const RECT = { tag: 'rect', attrs: { width: '32', height: '32', rx: '8' }, children: [] };

test('theme and icon give the record of the exact id, else the first one', async () => {
  const { page, errors } = await openCatalogue();
  const cases = [
    ['theme', 'ocean', 'ocean'],
    ['theme', 'ink', 'ink'],
    ['theme', 'Ocean', 'violet'],
    ['theme', '', 'violet'],
    ['theme', undefined, 'violet'],
    ['theme', 'teal', 'violet'],
    ['icon', 'feather', 'feather'],
    ['icon', 'type', 'type'],
    ['icon', 'PEN', 'nib'],
    ['icon', null, 'nib'],
    ['icon', 'letter', 'nib'],
  ];
  for (const [fn, id, expected] of cases) {
    assert.equal(await page.evaluate(([f, i]) => QUILLBOX[f](i).id, [fn, id]), expected, `${fn}(${id})`);
  }
  const catalogue = await page.evaluate(() => ({
    members: Object.keys(QUILLBOX),
    themes: QUILLBOX.THEMES.map((r) => r.id),
    icons: QUILLBOX.ICONS.map((r) => r.id),
    nibHasPath: 'd' in QUILLBOX.ICONS[0],
    strokedAllHavePaths: QUILLBOX.ICONS.slice(1).every((r) => typeof r.d === 'string'),
  }));
  assert.deepEqual(catalogue.members, ['NIB', 'THEMES', 'ICONS', 'theme', 'icon', 'iconSvg', 'apply']);
  assert.deepEqual(catalogue.themes, ['violet', 'ocean', 'forest', 'sunset', 'rose', 'amber', 'ink']);
  assert.deepEqual(catalogue.icons, ['nib', 'sparkle', 'pen', 'wand', 'feather', 'type']);
  assert.equal(catalogue.nibHasPath, false);
  assert.equal(catalogue.strokedAllHavePaths, true);
  assert.deepEqual(errors, []);
});

test('every theme and icon has its localised name in the English file', async () => {
  const { page } = await openCatalogue();
  const english = readLocale('en');
  const records = await page.evaluate(() => ({
    themes: QUILLBOX.THEMES.map((r) => [r.id, r.name]),
    icons: QUILLBOX.ICONS.map((r) => [r.id, r.name]),
  }));
  for (const [id, name] of records.themes) assert.equal(english[`theme.${id}`], name, id);
  for (const [id, name] of records.icons) assert.equal(english[`icon.${id}`], name, id);
});

test('the nib tile: a rounded rectangle and the even-odd nib path, no colours in the markup', async () => {
  const { page } = await openCatalogue();
  const nib = await page.evaluate(() => QUILLBOX.NIB);
  const described = await describeIcon(page, ['nib', 32, 2.6]);
  assert.equal(described.count, 1);
  assert.equal(described.tag, 'svg');
  assert.equal(described.namespace, 'http://www.w3.org/2000/svg');
  assert.deepEqual(described.attrs, { ...TILE, width: '32', height: '32' });
  assert.deepEqual(described.children, [
    RECT,
    { tag: 'path', attrs: { class: 'nib', 'fill-rule': 'evenodd', d: nib }, children: [] },
  ]);
  // An id that is not in the catalogue draws the same nib tile.
  const unknown = await describeIcon(page, ['quill', 30]);
  assert.deepEqual(unknown.children, described.children);
  assert.equal(unknown.attrs.width, '30');
});

test('a stroked icon: its path in a scaled group carrying the stroke width, 2.2 by default', async () => {
  const { page } = await openCatalogue();
  const pen = await page.evaluate(() => QUILLBOX.icon('pen').d);
  const cases = [
    [['pen', 20], '20', '2.2'],
    [['pen', 20, null], '20', '2.2'],
    [['pen', 30, 2.4], '30', '2.4'],
  ];
  for (const [args, size, stroke] of cases) {
    const described = await describeIcon(page, args);
    assert.deepEqual(described.attrs, { ...TILE, width: size, height: size }, JSON.stringify(args));
    assert.deepEqual(described.children, [
      RECT,
      {
        tag: 'g',
        attrs: { class: 'stroke', transform: 'translate(6 6) scale(.8333)', 'stroke-width': stroke },
        children: [{ tag: 'path', attrs: { d: pen } }],
      },
    ]);
  }
});

test('size and stroke width cannot turn into markup', async () => {
  const { page } = await openCatalogue();
  const hostile = '20" onload="window.hit=1';
  const described = await describeIcon(page, ['pen', hostile, '2"><script>window.hit=2</script>']);
  assert.deepEqual(Object.keys(described.attrs).sort(), ['aria-hidden', 'class', 'height', 'viewBox', 'width']);
  assert.equal(described.attrs.width, hostile);
  assert.equal(described.children[1].attrs['stroke-width'], '2"><script>window.hit=2</script>');
  assert.equal(described.children[1].children.length, 1);
  assert.equal(await page.evaluate(() => window.hit), undefined);
});

test('the glyphs are drawn where their grids say: nib with its hole and slit cut out', async () => {
  const { page } = await openCatalogue();
  const geometry = await page.evaluate(() => {
    const out = document.getElementById('out');
    const result = {};
    for (const record of QUILLBOX.ICONS) {
      out.innerHTML = QUILLBOX.iconSvg(record.id, 96);
      const path = out.querySelector('path');
      const box = path.getBBox();
      const round = (v) => Math.round(v * 100) / 100;
      result[record.id] = {
        box: [box.x, box.y, box.x + box.width, box.y + box.height].map(round),
        length: path.getTotalLength(),
      };
      if (record.id === 'nib') {
        const inFill = (x, y) => path.isPointInFill(new DOMPoint(x, y));
        result.nibFill = {
          body: inFill(12, 10),
          point: inFill(16, 27),
          hole: inFill(16, 15),
          slit: inFill(16, 22),
          besideSlit: inFill(14, 22),
          outside: inFill(6, 6),
        };
      }
    }
    return result;
  });
  assert.deepEqual(geometry.nib.box, [7, 5.5, 25, 27.5]);
  assert.deepEqual(geometry.nibFill, {
    body: true, point: true, hole: false, slit: false, besideSlit: true, outside: false,
  });
  for (const id of ['sparkle', 'pen', 'wand', 'feather', 'type']) {
    const [x0, y0, x1, y1] = geometry[id].box;
    assert.ok(geometry[id].length > 20, `${id} is drawn`);
    assert.ok(x0 >= 0 && y0 >= 0 && x1 <= 24 && y1 <= 24, `${id} stays on its 24-unit grid: ${geometry[id].box}`);
    assert.ok(x1 - x0 >= 12 && y1 - y0 >= 12, `${id} fills most of its grid: ${geometry[id].box}`);
  }
});

test('apply writes the mode and the three theme properties on the root', async () => {
  const { page, errors } = await openCatalogue();
  const violet = ['linear-gradient(135deg,#6D5DFC,#B455F7)', '#6D5DFC', '#fff'];
  const cases = [
    [{ appearance: 'dark', theme: 'ocean' }, 'dark', ['linear-gradient(135deg,#1D4ED8,#0891B2)', '#1D4ED8', '#fff']],
    [{ appearance: '', theme: 'forest' }, 'system', ['linear-gradient(135deg,#047857,#0F766E)', '#047857', '#fff']],
    [{ theme: 'ink' }, 'system', ['var(--color-text)', 'var(--color-text)', 'var(--color-bg)']],
    [{ appearance: 'light', theme: 'nope' }, 'light', violet],
    [{ appearance: 'sepia' }, 'sepia', violet],  // no other check is made
  ];
  for (const [settings, mode, [accent, solid, on]] of cases) {
    const result = await page.evaluate((s) => {
      const returned = QUILLBOX.apply(s);
      const root = document.documentElement;
      const prop = (name) => root.style.getPropertyValue(name);
      return [returned, root.dataset.mode, prop('--qb-accent'), prop('--qb-accent-solid'), prop('--qb-on')];
    }, settings);
    assert.deepEqual(result, [undefined, mode, accent, solid, on], JSON.stringify(settings));
  }
  assert.deepEqual(errors, []);
});
