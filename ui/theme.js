// The theme catalogue of both pages: the theme colours, the cursor icons, the markup of a cursor
// icon on its tile, and `apply`, which puts the appearance mode and the theme colours onto the
// page root. The styles take the colours only from the root properties --qb-accent,
// --qb-accent-solid and --qb-on; the icon markup carries no colour of its own.
window.QUILLBOX = (() => {
  'use strict';

  // The program's mark on the 32-unit grid: a five-sided nib with a slit that opens into a round
  // hole, cut out by the even-odd rule.
  const NIB = 'M10.5 5.5h11l3.5 9.5L16 27.5 7 15Zm4.7 11.6V25h1.6v-7.9a2.2 2.2 0 1 0-1.6 0Z';

  // In swatch order; the first is the fallback. Ink follows the page's text and background.
  const THEMES = [
    { id: 'violet', name: 'Violet', solid: '#6D5DFC', fill: 'linear-gradient(135deg,#6D5DFC,#B455F7)', on: '#fff' },
    { id: 'ocean', name: 'Ocean', solid: '#1D4ED8', fill: 'linear-gradient(135deg,#1D4ED8,#0891B2)', on: '#fff' },
    { id: 'forest', name: 'Forest', solid: '#047857', fill: 'linear-gradient(135deg,#047857,#0F766E)', on: '#fff' },
    { id: 'sunset', name: 'Sunset', solid: '#C2410C', fill: 'linear-gradient(135deg,#C2410C,#BE185D)', on: '#fff' },
    { id: 'rose', name: 'Rose', solid: '#BE123C', fill: 'linear-gradient(135deg,#BE123C,#C026D3)', on: '#fff' },
    { id: 'amber', name: 'Amber', solid: '#B45309', fill: 'linear-gradient(135deg,#B45309,#C2410C)', on: '#fff' },
    { id: 'ink', name: 'Ink', solid: 'var(--color-text)', fill: 'var(--color-text)', on: 'var(--color-bg)' },
  ];

  // In picker order; the first is the fallback. `d`: a stroked glyph on the 24-unit grid.
  const ICONS = [
    { id: 'nib', name: 'Nib' },
    { id: 'sparkle', name: 'Sparkle', d: 'M12 3l1.9 5.6L19.5 10.5l-5.6 1.9L12 18l-1.9-5.6L4.5 10.5l5.6-1.9Z M19 17v4 M17 19h4' },
    { id: 'pen', name: 'Pen', d: 'M12 20h9 M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4Z' },
    { id: 'wand', name: 'Wand', d: 'M15 4V2 M15 16v-2 M8 9h2 M20 9h2 M17.8 11.8 19 13 M17.8 6.2 19 5 M3 21l9-9 M12.2 6.2 11 5' },
    { id: 'feather', name: 'Feather', d: 'M20.2 12.2a6 6 0 0 0-8.5-8.5L5 10.5V19h8.5Z M16 8 2 22 M17.5 15H9' },
    { id: 'type', name: 'Letter', d: 'M4 7V4h16v3 M9 20h6 M12 4v16' },
  ];

  // Size and stroke width come from callers as numbers; they are escaped all the same, since
  // they are written into markup.
  const escapeAttr = (value) =>
    String(value).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

  function theme(id) {
    return THEMES.find((record) => record.id === id) || THEMES[0];
  }

  function icon(id) {
    return ICONS.find((record) => record.id === id) || ICONS[0];
  }

  // One cursor icon on its tile. The 24-unit stroked glyph is scaled into the middle 20 units of
  // the tile, so its stroke width is in glyph units; the nib is drawn on the tile's own grid.
  function iconSvg(id, size, strokeWidth) {
    const record = icon(id);
    const width = strokeWidth === undefined || strokeWidth === null ? 2.2 : strokeWidth;
    const glyph = record.d
      ? '<g class="stroke" transform="translate(6 6) scale(.8333)" stroke-width="' + escapeAttr(width) +
        '"><path d="' + record.d + '"/></g>'
      : '<path class="nib" fill-rule="evenodd" d="' + NIB + '"/>';
    const s = escapeAttr(size);
    return '<svg class="cur-tile" width="' + s + '" height="' + s + '" viewBox="0 0 32 32" aria-hidden="true">' +
      '<rect width="32" height="32" rx="8"/>' + glyph + '</svg>';
  }

  function apply(settings) {
    const given = settings || {};
    const root = document.documentElement;
    root.setAttribute('data-mode', given.appearance || 'system');
    const record = theme(given.theme);
    root.style.setProperty('--qb-accent', record.fill);
    root.style.setProperty('--qb-accent-solid', record.solid);
    root.style.setProperty('--qb-on', record.on);
  }

  return { NIB, THEMES, ICONS, theme, icon, iconSvg, apply };
})();
