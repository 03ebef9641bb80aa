// The bubble next to the text caret: one button drawn as the chosen cursor icon in the chosen
// theme colour. A press opens the assistant; the button fades while the caret moves.
(() => {
  'use strict';

  const FADE_MS = 900;
  const root = document.documentElement;
  const button = document.querySelector('button');
  let restoreTimer = null;

  // The bubble follows the system's light or dark setting only, so the appearance setting is
  // not applied here, and it has no use for --qb-accent.
  async function loadLook() {
    const settings = await Shell.invoke('get_settings');
    await I18N.load(settings.language);
    const theme = QUILLBOX.theme(settings.theme);
    root.style.setProperty('--qb-accent-solid', theme.solid);
    root.style.setProperty('--qb-on', theme.on);
    button.innerHTML = QUILLBOX.iconSvg(settings.cursorIcon, 32, 2.6);
  }

  // A failed read of the settings leaves the bubble as it was drawn.
  const redraw = () => loadLook().catch(() => {});

  // The press itself counts, not a completed click: the core captures the text from the field
  // that still has the focus in the other application, so the press must not take the focus.
  button.addEventListener('mousedown', (event) => {
    event.preventDefault();
    Shell.invoke('open_from_bubble').catch(() => {});
  });

  Shell.listen('prefs-changed', redraw);
  Shell.listen('bubble-moving', () => {
    button.classList.add('typing');
    clearTimeout(restoreTimer);
    restoreTimer = setTimeout(() => {
      restoreTimer = null;
      button.classList.remove('typing');
    }, FADE_MS);
  });

  redraw();
})();
