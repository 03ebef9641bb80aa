// The chat panel: the frame (views, settings and language, tray texts, account and browser
// sign-in, welcome view, events, navigation and Escape), the conversation of the main view
// (source text, shortcut chips, streamed versions, Replace/Insert, Copy, Use as my text), the
// shortcut editor and the settings view.
//
// Every text that comes from outside the page (the captured text, the backend's answers and
// errors, the account, application names, shortcut labels and prompts) is put into the page as
// text (textContent, attributes), never as markup. Markup is made only from the page's own
// constants and the catalogue's icon markup.
(() => {
  'use strict';

  const t = (key, vars) => I18N.t(key, vars);
  const num = (n) => I18N.num(n);
  const $ = (id) => document.getElementById(id);

  // ---- Constants -------------------------------------------------------------------------

  const TEXT_LIMIT = 20000;  // trimmed source text per request, in UTF-16 code units
  const ASK_LIMIT = 2000;  // characters the Ask box accepts, in UTF-16 code units
  const ASK_LABEL_POINTS = 36;  // code points of a question shown in its version's label
  const ACCOUNT_MAX_AGE_MS = 60000;
  const DOTS_MS = 450;
  const COPIED_MS = 1400;

  const DEFAULT_COUNT = 7;
  const MAX_SHORTCUTS = 12;
  const IDEA_COUNT = 4;

  const VIEWS = ['welcome', 'signedOut', 'waiting', 'main', 'shortcuts', 'settings'];
  const ASKABLE_VIEWS = ['main', 'shortcuts', 'settings', 'welcome'];

  const TRAY_KEYS = [
    'open', 'toggle', 'settings', 'welcome', 'quit', 'permissionMissing', 'permissionOk',
    'updateIdle', 'updateChecking', 'updateReady', 'updateUpToDate', 'updateFailed',
    'updateCheckFailed',
  ];

  // Stroked glyphs on a 24-unit grid; "stop" is a filled square.
  const GLYPHS = {
    gear: 'M15 12a3 3 0 1 1-6 0 3 3 0 0 1 6 0Z M18.5 12a6.5 6.5 0 1 1-13 0 6.5 6.5 0 0 1 13 0Z M18.5 12h3 M5.5 12h-3 M12 18.5v3 M12 5.5v-3 M16.6 16.6l2.1 2.1 M7.4 16.6l-2.1 2.1 M7.4 7.4 5.3 5.3 M16.6 7.4l2.1-2.1',
    cross: 'M6 6l12 12 M18 6 6 18',
    out: 'M7 17 17 7 M8.5 7H17v8.5',
    back: 'M9 14 4 9l5-5 M4 9h10.5a5.5 5.5 0 0 1 0 11H11',
    plus: 'M12 5v14 M5 12h14',
    send: 'M4 12h15 M13 6l6 6-6 6',
    check: 'M5 12.5l4.5 4.5L19 7.5',
    down: 'M6 9l6 6 6-6',
    up: 'M6 15l6-6 6 6',
    pen: 'M12 20h9 M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4Z',
    bin: 'M4 7h16 M10 11v6 M14 11v6 M6 7l1 13h10l1-13 M9 7V4h6v3',
  };

  // The appearance modes in the order of the control, each with its icon.
  const MODES = [
    { id: 'system', d: 'M3 4h18v12H3Z M8 20h8 M12 16v4' },
    { id: 'light', d: 'M12 16.5a4.5 4.5 0 1 0 0-9 4.5 4.5 0 0 0 0 9Z M12 2v2 M12 20v2 M2 12h2 M20 12h2 M4.9 4.9l1.4 1.4 M17.7 17.7l1.4 1.4 M4.9 19.1l1.4-1.4 M17.7 6.3l1.4-1.4' },
    { id: 'dark', d: 'M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5Z' },
  ];

  const SVG_NS = 'http://www.w3.org/2000/svg';

  function svgElement(name, attributes) {
    const element = document.createElementNS(SVG_NS, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
    return element;
  }

  // A glyph as an SVG element; `d` is a name of GLYPHS or path data.
  function glyph(name, size = 16, width = 2) {
    const svg = svgElement('svg', { width: size, height: size, viewBox: '0 0 24 24', 'aria-hidden': 'true' });
    if (name === 'stop') {
      svg.append(svgElement('rect', { x: 6, y: 6, width: 12, height: 12, fill: 'currentColor' }));
      return svg;
    }
    for (const [key, value] of Object.entries({
      fill: 'none', stroke: 'currentColor', 'stroke-width': width,
      'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    })) svg.setAttribute(key, String(value));
    svg.append(svgElement('path', { d: GLYPHS[name] || name }));
    return svg;
  }

  // The program's mark: the nib in the background colour on a tile in the text colour.
  function mark(size) {
    const svg = svgElement('svg', { class: 'mark', width: size, height: size, viewBox: '0 0 32 32', 'aria-hidden': 'true' });
    svg.append(svgElement('rect', { width: 32, height: 32 }), svgElement('path', { 'fill-rule': 'evenodd', d: QUILLBOX.NIB }));
    return svg;
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(className, text) {
    const node = element('button', className, text);
    node.type = 'button';
    return node;
  }

  // The icons of the markup: <span data-glyph="name" data-size="n"> and <span data-mark="n">.
  for (const holder of document.querySelectorAll('[data-glyph]')) {
    holder.append(glyph(holder.dataset.glyph, Number(holder.dataset.size || 16)));
  }
  for (const holder of document.querySelectorAll('[data-mark]')) holder.append(mark(Number(holder.dataset.mark)));

  // ---- Elements ------------------------------------------------------------------------

  const settingsBtn = $('settingsBtn');
  const signInError = $('signInError');
  const waitText = $('waitText');
  const waitDots = $('waitDots');
  const strip = $('strip');
  const source = $('source');
  const scope = $('scope');
  const restoreBtn = $('restoreBtn');
  const srcCount = $('srcCount');
  const srcNote = $('srcNote');
  const chips = $('chips');
  const thread = $('thread');
  const empty = $('empty');
  const composer = $('composer');
  const ask = $('ask');
  const askCount = $('askCount');
  const sendBtn = $('sendBtn');
  const editor = $('editor');
  const editTitle = $('editTitle');
  const scName = $('sc-name');
  const scPrompt = $('sc-prompt');
  const ideas = $('ideas');
  const scList = $('scList');
  const newShortcut = $('newShortcut');
  const countNote = $('countNote');
  const restoreDefaults = $('restoreDefaults');
  const langSelect = $('langSelect');
  const modes = $('modes');
  const themes = $('themes');
  const icons = $('icons');
  const showBubble = $('showBubble');
  const hiddenApps = $('hiddenApps');

  // ---- Panel state -----------------------------------------------------------------------

  let settings = {};
  let view = 'main';
  let account = null;
  let signedOut = false;
  let waiting = false;
  let offline = navigator.onLine === false;
  let lastAccountCheck = 0;
  let siteUrl = '';
  let trayLabelsSent = false;

  // Conversation
  let mode = 'none';
  let canReplace = false;
  let turns = [];
  let selected = null;
  let streamingId = null;
  let original = null;
  let nextId = 1;

  // Shortcut editor: null, "new" or the id of the shortcut being edited.
  let editing = null;

  let dotsTimer = null;
  let focusAsk = false;  // the Ask box takes the focus at the next render of the main view
  let stripAction = null;
  let copiedId = null;  // the version whose Copy button reads "Copied"
  let copiedTimer = null;
  let copyButton = null;  // the Copy button of the one action bar on the page, and its version
  let copyButtonId = null;

  // ---- Settings, language and tray texts -------------------------------------------------

  async function loadSettings() {
    const reply = await Shell.invoke('get_settings');
    settings = reply !== null && typeof reply === 'object' ? reply : {};
    if (!siteUrl && typeof settings.siteUrl === 'string') siteUrl = settings.siteUrl;
    QUILLBOX.apply(settings);
    const before = I18N.lang();
    const code = await I18N.load(typeof settings.language === 'string' ? settings.language : '');
    if (code !== before || !trayLabelsSent) sendTrayLabels();
    // After the translation, which rebuilds the marked elements inside translated markup.
    const shortcutText = shortcutDisplay();
    for (const holder of document.querySelectorAll('[data-shortcut]')) holder.textContent = shortcutText;
    $('emptyHint').textContent = t('main.emptyHint', { shortcut: shortcutText });
    $('limitHint').textContent = t('main.limitHint', { limit: TEXT_LIMIT });
    render();
  }

  const loadSettingsQuietly = () => loadSettings().catch(() => {});

  function shortcutDisplay() {
    return typeof settings.shortcut === 'string' ? settings.shortcut : '';
  }

  function sendTrayLabels() {
    const labels = {};
    for (const key of TRAY_KEYS) labels[key] = t('tray.' + key);
    Shell.invoke('set_tray_labels', { labels }).catch(() => {});
    trayLabelsSent = true;
  }

  // Merges the changed preferences into the page's settings, applies them at once and saves
  // them; the pending reply of the save is returned.
  function savePrefs(prefs) {
    Object.assign(settings, prefs);
    QUILLBOX.apply(settings);
    return Shell.invoke('save_prefs', { prefs });
  }

  function openSite(path) {
    if (!siteUrl) return;
    Shell.invoke('open_url', { url: siteUrl + I18N.sitePrefix() + path }).catch(() => {});
  }

  // ---- Views -------------------------------------------------------------------------------

  function currentView() {
    if (view !== 'main') return view;
    if (account !== null && typeof account === 'object' && account.accounts === true && signedOut) {
      return waiting ? 'waiting' : 'signedOut';
    }
    return 'main';
  }

  function render() {
    const v = currentView();
    for (const name of VIEWS) $(name + 'View').hidden = name !== v;
    settingsBtn.setAttribute('aria-pressed', String(v === 'settings'));
    if (v === 'main') renderMain();
    else if (v === 'shortcuts') renderShortcuts();
    else if (v === 'settings') renderSettings();
    else if (v === 'welcome') renderWelcome();
    if (v === 'waiting') startDots();
    else stopDots();
    // A hidden box cannot take the focus: it moves once the main view asked for is shown.
    if (v === 'main' && focusAsk) {
      focusAsk = false;
      ask.focus();
    }
  }

  // A name the panel does not know asks for the main view.
  function showView(name) {
    view = ASKABLE_VIEWS.includes(name) ? name : 'main';
    editing = null;
    focusAsk = view === 'main';
    loadSettingsQuietly();
  }

  function hide() {
    if (streamingId !== null) stop();
    Shell.invoke(view === 'welcome' ? 'finish_onboarding' : 'hide_chat').catch(() => {});
    view = 'main';
  }

  function stopDots() {
    clearInterval(dotsTimer);
    dotsTimer = null;
  }

  function startDots() {
    stopDots();
    let counter = 0;
    const paint = () => {
      const dots = waitDots.children;
      dots[1].classList.toggle('on', counter % 3 >= 1);
      dots[2].classList.toggle('on', counter % 3 >= 2);
    };
    paint();
    dotsTimer = setInterval(() => {
      counter += 1;
      paint();
    }, DOTS_MS);
  }

  function renderWelcome() {
    const permission = settings.needsPermission === true;
    $('stepPermission').hidden = !permission;
    $('numClick').textContent = permission ? '02' : '01';
    $('numPick').textContent = permission ? '03' : '02';
    const trusted = settings.trusted === true;
    $('allowBtn').hidden = trusted;
    $('allowedLabel').hidden = !trusted;
  }

  // The strip at the top of the main view: the first case that holds, or none.
  function accountStrip() {
    if (offline) {
      return { text: 'strip.offline', link: 'common.tryAgain', dark: true, action: () => refreshAccount() };
    }
    if (settings.needsPermission === true && settings.trusted !== true) {
      return { text: 'strip.permission', link: 'common.allowAccess', dark: false, action: requestPermission };
    }
    return null;
  }

  function renderStrip() {
    const chosen = accountStrip();
    strip.hidden = chosen === null;
    stripAction = chosen && chosen.action;
    if (!chosen) return;
    strip.classList.toggle('dark', chosen.dark);
    $('stripText').textContent = t(chosen.text);
    $('stripLinkText').textContent = t(chosen.link);
  }

  function requestPermission() {
    Shell.invoke('request_permission').catch(() => {});
  }

  // ---- Account and sign-in ----------------------------------------------------------------

  async function refreshAccount() {
    lastAccountCheck = Date.now();
    try {
      const reply = await Shell.invoke('get_account');
      account = reply === undefined ? null : reply;
      signedOut = false;
      offline = false;
      const known = reply !== null && typeof reply === 'object';
      if (known && typeof reply.siteUrl === 'string' && reply.siteUrl !== '') siteUrl = reply.siteUrl;
      if (waiting && known && reply.accounts === true) waiting = false;
    } catch (error) {
      const code = errorCode(error);
      if (code === 'signed_out') {
        signedOut = true;
        account = { accounts: true };
      } else if (code === 'offline') {
        offline = true;
      }
    }
    render();
  }

  function hostOf(url) {
    try {
      return new URL(url).host;
    } catch {
      return '';
    }
  }

  async function signIn(pressed) {
    signInError.hidden = true;
    pressed.setAttribute('aria-busy', 'true');
    try {
      await Shell.invoke('start_sign_in', { lang: I18N.lang() });
      waiting = true;
      waitText.textContent = t('waiting.text', { host: hostOf(siteUrl || settings.siteUrl) });
    } catch (error) {
      signInError.textContent = errorText(error);
      signInError.hidden = false;
    }
    pressed.removeAttribute('aria-busy');
    render();
  }

  function errorCode(error) {
    return error !== null && typeof error === 'object' && typeof error.code === 'string' ? error.code : '';
  }

  function errorText(error) {
    const code = errorCode(error);
    if (code !== '' && I18N.has('err.' + code)) return t('err.' + code);
    const message = error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : '';
    if (message !== '') return message;
    return t('err.trouble');
  }

  // ---- Conversation ------------------------------------------------------------------------

  const trimmedSource = () => source.value.trim();

  function renderMain() {
    renderStrip();
    restoreBtn.hidden = original === null;
    scope.hidden = original !== null || trimmedSource() === '';
    scope.textContent = mode === 'selection' ? t('scope.selection') : mode === 'all' ? t('scope.all') : '';
    renderLimits();
    renderChips();
    renderTurns();
    const streaming = streamingId !== null;
    $('sendIcon').hidden = streaming;
    $('stopIcon').hidden = !streaming;
    sendBtn.title = t(streaming ? 'main.stop' : 'main.sendTitle');
    sendBtn.setAttribute('aria-label', t(streaming ? 'main.stop' : 'main.send'));
  }

  function renderLimits() {
    const n = trimmedSource().length;
    srcCount.textContent = n === 0 ? '' : num(n) + ' / ' + num(TEXT_LIMIT);
    srcCount.classList.toggle('over', n > TEXT_LIMIT);
    srcNote.hidden = n <= TEXT_LIMIT;
    srcNote.textContent = n > TEXT_LIMIT ? t('main.tooLong', { limit: TEXT_LIMIT, extra: n - TEXT_LIMIT }) : '';
    renderAskCount();
  }

  function renderAskCount() {
    const n = ask.value.length;
    askCount.hidden = n === 0;
    askCount.textContent = num(n) + ' / ' + num(ASK_LIMIT);
    askCount.classList.toggle('over', n >= ASK_LIMIT);
  }

  function chipsOff() {
    const n = trimmedSource().length;
    return n === 0 || n > TEXT_LIMIT || offline || streamingId !== null;
  }

  function renderChips() {
    const off = chipsOff();
    chips.classList.toggle('off', off);
    chips.replaceChildren(...shortcuts().map((shortcut) => {
      const chip = button('chip', String(shortcut.label));
      chip.title = String(shortcut.prompt);
      chip.disabled = off;
      chip.addEventListener('click', () => runShortcut(shortcut));
      return chip;
    }));
    requestAnimationFrame(fitChips);
  }

  function fitChips() {
    const overflows = chips.scrollHeight - chips.clientHeight > 1;
    const atEnd = chips.scrollTop + chips.clientHeight >= chips.scrollHeight - 2;
    chips.classList.toggle('fade', overflows && !atEnd);
  }

  function runShortcut(shortcut) {
    if (trimmedSource() === '') return;
    send(String(shortcut.label), String(shortcut.prompt), null);
  }

  function selectedTurn() {
    return turns.find((turn) => turn.id === selected) || turns[turns.length - 1] || null;
  }

  // Starts one version: builds its messages, streams the answer in over a channel and ends it
  // with the answer, "(empty reply)", "(stopped)" or an error text.
  async function send(label, instruction, base) {
    if (streamingId !== null || offline || trimmedSource().length > TEXT_LIMIT) return;
    const text = trimmedSource();
    let messages;
    if (base) {
      messages = [...base.messages, { role: 'user', content: instruction }];
    } else if (text !== '') {
      messages = [{ role: 'user', content: 'Here is my text:\n"""\n' + text + '\n"""\n\n' + instruction }];
    } else {
      messages = [{ role: 'user', content: 'My text field is empty. Write this for me: ' + instruction }];
    }
    const turn = { id: nextId++, label, out: '', messages, error: '', done: false };
    turns.push(turn);
    selected = turn.id;
    streamingId = turn.id;
    renderMain();
    scrollDown();

    const channel = new Shell.Channel();
    let redrawPending = false;
    channel.onmessage = (message) => {
      if (message === null || typeof message !== 'object') return;
      if (message.type === 'cut') {
        turn.cut = true;
      } else if (message.type === 'delta') {
        if (typeof message.text === 'string') turn.out += message.text;
        if (!redrawPending) {
          redrawPending = true;
          requestAnimationFrame(() => {
            redrawPending = false;
            renderTurns();
            scrollDown();
          });
        }
      }
    };
    try {
      await Shell.invoke('chat', { messages, onEvent: channel });
      turn.out = turn.out.trim();
      if (turn.out === '') turn.error = t(streamingId === turn.id ? 'turn.empty' : 'turn.stopped');
      else turn.messages = [...messages, { role: 'assistant', content: turn.out }];
    } catch (error) {
      turn.error = errorText(error);
      const code = errorCode(error);
      if (code === 'offline') offline = true;
      if (code === 'signed_out') refreshAccount();
    }
    turn.done = true;
    if (streamingId === turn.id) streamingId = null;
    renderMain();
    scrollDown();
  }

  function stop() {
    Shell.invoke('stop_chat').catch(() => {});
    streamingId = null;
    renderMain();
  }

  function replace(turn) {
    if (!turn || !canReplace || !turn.done || turn.error !== '') return;
    Shell.invoke('replace_text', { text: turn.out }).catch(() => {});
  }

  function restore() {
    if (original === null) return;
    source.value = original;
    original = null;
    renderMain();
  }

  function scrollDown() {
    thread.scrollTop = thread.scrollHeight;
  }

  // Each version is a node of its own (`turn`, which carries the look and takes the presses)
  // holding the radio (`pick`: its header, body and cut note) and, for the selected finished
  // version, the action bar beside the radio rather than inside it: a radio's content is one
  // name to assistive tools, and buttons inside it could not be reached there. The bar is a
  // group named by the version's label.
  function renderTurns() {
    empty.hidden = turns.length > 0;
    const current = selectedTurn();
    const multi = turns.length > 1;
    copyButton = null;
    copyButtonId = null;
    const nodes = turns.map((turn, index) => {
      const isSelected = turn === current;
      const failed = turn.error !== '';
      const node = element('div', 'turn');
      node.classList.toggle('sel', isSelected);
      node.classList.toggle('multi', multi);
      node.classList.toggle('err', failed);
      node.dataset.id = String(turn.id);
      const pick = element('div', 'pick');
      pick.setAttribute('role', 'radio');
      pick.setAttribute('aria-checked', String(isSelected));
      pick.tabIndex = isSelected ? 0 : -1;

      const meta = element('div', 'meta');
      const label = element('span', 'label', turn.label);
      label.id = 'turnLabel' + turn.id;
      meta.append(element('span', 'box'), label);
      if (turn.done && !failed) meta.append(element('span', 'size', t('turn.size', { n: turn.out.length })));
      if (multi && isSelected) meta.append(element('span', 'pos', t('turn.selected', { i: index + 1, n: turns.length })));
      pick.append(meta);

      const body = element('p', 'body', failed ? turn.error : turn.out);
      body.dir = 'auto';
      if (turn.id === streamingId) body.append(element('span', 'cursor'));
      pick.append(body);
      if (turn.cut && !failed) pick.append(element('p', 'cut', t('turn.cut')));
      node.append(pick);
      if (isSelected && turn.done && !failed) {
        const bar = actionBar(turn);
        bar.setAttribute('aria-labelledby', label.id);
        node.append(bar);
      }

      node.addEventListener('click', (event) => {
        if (String(window.getSelection()) !== '') return;
        if (event.target.closest('button')) return;
        if (selectedTurn() === turn) return;
        selected = turn.id;
        renderTurns();
      });
      pick.addEventListener('keydown', onTurnKey);
      return node;
    });
    thread.replaceChildren(empty, ...nodes);
  }

  function onTurnKey(event) {
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    if (event.target !== event.currentTarget) return;
    event.preventDefault();
    const index = turns.indexOf(selectedTurn());
    const next = Math.max(0, Math.min(turns.length - 1, index + (event.key === 'ArrowUp' ? -1 : 1)));
    selected = turns[next].id;
    renderTurns();
    const node = thread.querySelector('.turn.sel .pick');
    if (node) node.focus();
  }

  function actionBar(turn) {
    const bar = element('div', 'bar');
    bar.setAttribute('role', 'group');
    if (canReplace) {
      const put = button('replace accent');
      put.append(
        element('span', 'grow', t(mode === 'none' ? 'turn.insert' : 'turn.replace')),
        element('span', 'key', navigator.userAgent.includes('Mac') ? '⌘↵' : 'Ctrl+↵'),
      );
      put.lastChild.dir = 'ltr';  // a key name reads left to right in every language
      put.addEventListener('click', () => replace(turn));
      bar.append(put);
    }
    const copy = button('sec');
    copy.addEventListener('click', async () => {
      try {
        await Shell.invoke('copy_text', { text: turn.out });
      } catch {
        return;
      }
      copiedId = turn.id;
      showCopied();
      clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => {
        copiedId = null;
        copiedTimer = null;
        showCopied();
      }, COPIED_MS);
    });
    copyButton = copy;
    copyButtonId = turn.id;
    showCopied();
    const use = button('sec', t('turn.use'));
    use.title = t('turn.useTitle');
    use.addEventListener('click', () => {
      if (original === null) original = source.value;
      source.value = turn.out;
      renderMain();
    });
    // Copy and "Use as my text" go on together: where the bar wraps, they wrap as one.
    const secondary = element('span', 'secs');
    secondary.append(copy, use);
    bar.append(secondary, element('span', 'grow'));
    return bar;
  }

  // The list may have been rebuilt since the press: the label goes on the Copy button shown now.
  function showCopied() {
    if (copyButton) copyButton.textContent = t(copiedId !== null && copiedId === copyButtonId ? 'turn.copied' : 'turn.copy');
  }

  function onAssistantOpen(payload) {
    const given = payload !== null && typeof payload === 'object' ? payload : {};
    if (streamingId !== null) stop();
    turns = [];
    selected = null;
    original = null;
    mode = typeof given.mode === 'string' ? given.mode : 'none';
    canReplace = given.canReplace === true;
    source.value = typeof given.text === 'string' ? given.text : '';
    ask.value = '';
    showView('main');
    if (account === null || Date.now() - lastAccountCheck > ACCOUNT_MAX_AGE_MS) refreshAccount();
  }

  // The Ask form: Enter in the box or the send button, which stops a streaming version.
  composer.addEventListener('submit', (event) => {
    event.preventDefault();
    if (streamingId !== null) {
      stop();
      return;
    }
    const question = ask.value.trim();
    if (question === '') return;
    ask.value = '';
    renderAskCount();
    const base = selectedTurn();
    const points = Array.from(question);
    const shown = points.length <= ASK_LABEL_POINTS ? question : points.slice(0, ASK_LABEL_POINTS).join('') + '…';
    const usable = base && base.done && base.error === '' ? base : null;
    send(t('main.askLabel', { question: shown }), question, usable);
  });

  // ---- Shortcuts view ----------------------------------------------------------------------

  function defaultShortcuts() {
    return Array.from({ length: DEFAULT_COUNT }, (_, i) => ({
      id: 's' + i,
      label: t('shortcut.s' + i + '.label'),
      prompt: t('shortcut.s' + i + '.prompt'),
    }));
  }

  // The saved list whenever the settings hold one (even an empty one), else the built-in list.
  function shortcuts() {
    return Array.isArray(settings.shortcuts) ? settings.shortcuts : defaultShortcuts();
  }

  function setShortcuts(list) {
    savePrefs({ shortcuts: list }).catch(() => {});
    renderShortcuts();
  }

  function renderShortcuts() {
    const list = shortcuts();
    editor.hidden = editing === null;
    if (editing !== null) editTitle.textContent = t(editing === 'new' ? 'shortcuts.new' : 'shortcuts.editTitle');
    newShortcut.hidden = editing !== null || list.length >= MAX_SHORTCUTS;
    countNote.textContent = t('shortcuts.count', { n: list.length, max: MAX_SHORTCUTS });
    restoreDefaults.hidden = defaultShortcuts().every((builtIn) => list.some((entry) => entry.id === builtIn.id));

    ideas.hidden = editing !== 'new';
    if (editing === 'new') {
      const offered = [element('span', 'hint', t('shortcuts.ideas'))];
      for (let i = 1; i <= IDEA_COUNT; i++) {
        const idea = button('idea', t('idea.' + i + '.label'));
        idea.addEventListener('click', () => {
          scName.value = t('idea.' + i + '.label');
          scPrompt.value = t('idea.' + i + '.prompt');
        });
        offered.push(idea);
      }
      ideas.replaceChildren(...offered);
    }

    scList.replaceChildren(...list.map((shortcut, index) => {
      const row = element('li');
      row.classList.toggle('editing', shortcut.id === editing);
      const label = String(shortcut.label);
      const texts = element('span', 'txt');
      texts.append(element('span', 'label', label), element('span', 'prompt', String(shortcut.prompt)));
      row.append(element('span', 'num', num(index + 1)), texts);
      const tool = (name, key, action) => {
        const tb = button('plain ico sm');
        const text = t(key, { name: label });
        tb.setAttribute('aria-label', text);
        tb.title = text;
        tb.dataset.tool = name;
        tb.append(glyph(name));
        tb.addEventListener('click', action);
        row.append(tb);
        return tb;
      };
      tool('up', 'shortcuts.moveUp', () => move(list, index, -1)).disabled = index === 0;
      tool('down', 'shortcuts.moveDown', () => move(list, index, 1)).disabled = index === list.length - 1;
      tool('pen', 'shortcuts.edit', () => startEdit(shortcut));
      tool('bin', 'shortcuts.delete', () => {
        if (shortcut.id === editing) editing = null;
        setShortcuts(list.filter((entry) => entry.id !== shortcut.id));
      });
      return row;
    }));
  }

  // Moves one entry a place up or down and saves; the keyboard focus stays on the moved entry.
  function move(list, index, delta) {
    const copy = list.slice();
    const [entry] = copy.splice(index, 1);
    copy.splice(index + delta, 0, entry);
    setShortcuts(copy);
    const row = scList.children[index + delta];
    if (!row) return;
    const same = row.querySelector(delta < 0 ? '[data-tool="up"]' : '[data-tool="down"]');
    const other = row.querySelector(delta < 0 ? '[data-tool="down"]' : '[data-tool="up"]');
    (same && !same.disabled ? same : other).focus();
  }

  function startEdit(shortcut) {
    editing = shortcut ? shortcut.id : 'new';
    editTitle.textContent = t(shortcut ? 'shortcuts.editTitle' : 'shortcuts.new');
    scName.value = shortcut ? String(shortcut.label) : '';
    scPrompt.value = shortcut ? String(shortcut.prompt) : '';
    renderShortcuts();
    scName.focus();
  }

  editor.addEventListener('submit', (event) => {
    event.preventDefault();
    const label = scName.value.trim();
    const prompt = scPrompt.value.trim();
    if (label === '' || prompt === '' || editing === null) return;
    const list = shortcuts();
    const next = editing === 'new'
      ? [...list, { id: 'c' + Date.now(), label, prompt }]
      : list.map((entry) => (entry.id === editing ? { ...entry, label, prompt } : entry));
    editing = null;
    setShortcuts(next);
  });

  // ---- Settings view -----------------------------------------------------------------------

  const modeButtons = MODES.map((entry) => {
    const option = button('');
    option.setAttribute('role', 'radio');
    option.dataset.mode = entry.id;
    option.append(glyph(entry.d), element('span'));
    option.addEventListener('click', () => {
      savePrefs({ appearance: entry.id }).catch(() => {});
      renderSettings();
    });
    modes.append(option);
    return option;
  });

  const themeButtons = QUILLBOX.THEMES.map((record) => {
    const swatch = button('');
    swatch.setAttribute('role', 'radio');
    swatch.dataset.theme = record.id;
    swatch.style.background = record.fill;
    swatch.style.color = record.on;
    swatch.append(glyph('check', 14, 3));
    swatch.addEventListener('click', () => {
      savePrefs({ theme: record.id }).catch(() => {});
      renderSettings();
    });
    themes.append(swatch);
    return swatch;
  });

  const iconButtons = QUILLBOX.ICONS.map((record) => {
    const cell = button('');
    cell.setAttribute('role', 'radio');
    cell.dataset.icon = record.id;
    cell.addEventListener('click', () => {
      savePrefs({ cursorIcon: record.id }).catch(() => {});
      renderSettings();
    });
    icons.append(cell);
    return cell;
  });

  let languageOptionsFor = null;  // the "Automatic" text the options were built with

  function renderLanguages() {
    const system = I18N.systemLang();
    const entry = I18N.LANGS.find((candidate) => candidate.code === system);
    const automatic = t('settings.languageAuto', { language: entry ? entry.name : system });
    if (languageOptionsFor !== automatic) {
      const auto = element('option', '', automatic);
      auto.value = '';
      langSelect.replaceChildren(auto, ...I18N.LANGS.map((language) => {
        const option = element('option', '', language.name);
        option.value = language.code;
        option.lang = language.code;
        return option;
      }));
      languageOptionsFor = automatic;
    }
    // A stored code that is not offered is not in effect either: Automatic is.
    const stored = typeof settings.language === 'string' ? settings.language : '';
    langSelect.value = I18N.LANGS.some((language) => language.code === stored) ? stored : '';
  }

  function renderSettings() {
    // Account
    const accounts = account !== null && typeof account === 'object' && account.accounts === true;
    $('accountSect').hidden = !accounts;
    if (accounts) {
      $('acctBadge').hidden = !signedOut;
      $('acctHint').textContent = signedOut ? t('acct.signInToUse') : (typeof account.email === 'string' ? account.email : '');
      $('signOutBtn').textContent = t(signedOut ? 'settings.signIn' : 'settings.signOut');
    }

    renderLanguages();

    // Appearance
    const appearance = MODES.some((entry) => entry.id === settings.appearance) ? settings.appearance : 'system';
    for (const option of modeButtons) {
      const id = option.dataset.mode;
      option.setAttribute('aria-checked', String(id === appearance));
      option.lastChild.textContent = t('mode.' + id);
    }
    $('modeHint').textContent = t('mode.' + appearance + '.hint');

    // Theme colour
    const theme = QUILLBOX.theme(settings.theme).id;
    $('themeName').textContent = t('theme.' + theme);
    for (const swatch of themeButtons) {
      const name = t('theme.' + swatch.dataset.theme);
      swatch.setAttribute('aria-checked', String(swatch.dataset.theme === theme));
      swatch.setAttribute('aria-label', name);
      swatch.title = name;
    }

    // Show the icon, and which one
    showBubble.checked = settings.showBubble === true;
    $('iconSect').hidden = settings.showBubble !== true;
    const icon = QUILLBOX.icon(settings.cursorIcon).id;
    $('iconName').textContent = t('icon.' + icon);
    for (const cell of iconButtons) {
      const name = t('icon.' + cell.dataset.icon);
      cell.setAttribute('aria-checked', String(cell.dataset.icon === icon));
      cell.setAttribute('aria-label', name);
      cell.title = name;
      cell.innerHTML = QUILLBOX.iconSvg(cell.dataset.icon, 30);
    }
    $('previewIcon').innerHTML = QUILLBOX.iconSvg(icon, 20, 2.4);

    // Hidden applications, and the application of the last capture
    const apps = Array.isArray(settings.hiddenApps) ? settings.hiddenApps : [];
    const chipsOfApps = apps.map((app) => {
      const item = element('li');
      const name = String(app.name);
      const remove = button('x');
      remove.setAttribute('aria-label', t('settings.removeApp', { app: name }));
      remove.title = t('settings.showInApp', { app: name });
      remove.append(glyph('cross', 12));
      remove.addEventListener('click', () => setAppHidden(app, false));
      item.append(element('span', 'name', name), remove);
      return item;
    });
    const current = settings.currentApp;
    if (current !== null && typeof current === 'object' && !apps.some((app) => app.id === current.id)) {
      const item = element('li', 'add');
      const add = button('', t('settings.hideInApp', { app: String(current.name) }));
      add.addEventListener('click', () => setAppHidden(current, true));
      item.append(add);
      chipsOfApps.push(item);
    }
    hiddenApps.replaceChildren(...chipsOfApps);

    // Permission
    $('permRow').hidden = settings.needsPermission !== true;
    $('permOk').hidden = settings.trusted !== true;
    $('permBtn').hidden = settings.trusted === true;
  }

  async function setAppHidden(app, hidden) {
    try {
      await Shell.invoke('set_app_hidden', { id: app.id, name: app.name, hidden });
    } catch {
      return;
    }
    await loadSettingsQuietly();
  }

  // ---- Controls ----------------------------------------------------------------------------

  settingsBtn.addEventListener('click', () => showView(view === 'settings' ? 'main' : 'settings'));
  $('closeBtn').addEventListener('click', hide);
  $('backBtn').addEventListener('click', () => showView('main'));
  $('saveBtn').addEventListener('click', () => showView('main'));
  $('manageBtn').addEventListener('click', () => showView('shortcuts'));
  $('doneShortcuts').addEventListener('click', () => showView('main'));
  $('startBtn').addEventListener('click', () => {
    view = 'main';
    Shell.invoke('finish_onboarding').catch(() => {});
  });
  $('allowBtn').addEventListener('click', requestPermission);
  $('permBtn').addEventListener('click', requestPermission);
  for (const id of ['signInBtn', 'reopenBtn']) {
    const pressed = $(id);
    pressed.addEventListener('click', () => {
      // A busy button ignores the pointer; a key press must not start a second sign-in either.
      if (pressed.getAttribute('aria-busy') === 'true') return;
      signIn(pressed);
    });
  }
  $('cancelSignInBtn').addEventListener('click', () => {
    Shell.invoke('cancel_sign_in').catch(() => {});
    waiting = false;
    render();
  });
  $('stripLink').addEventListener('click', () => {
    if (stripAction) stripAction();
  });

  source.addEventListener('input', renderMain);
  ask.addEventListener('input', renderAskCount);
  restoreBtn.addEventListener('click', restore);
  chips.addEventListener('scroll', fitChips);
  new ResizeObserver(() => requestAnimationFrame(fitChips)).observe(chips);

  newShortcut.addEventListener('click', () => startEdit(null));
  $('cancelEdit').addEventListener('click', () => {
    editing = null;
    renderShortcuts();
  });
  restoreDefaults.addEventListener('click', () => {
    const list = shortcuts();
    const missing = defaultShortcuts().filter((builtIn) => !list.some((entry) => entry.id === builtIn.id));
    setShortcuts([...list, ...missing].slice(0, MAX_SHORTCUTS));
  });

  $('manageAccount').addEventListener('click', () => openSite('/account/'));
  $('signOutBtn').addEventListener('click', async () => {
    if (signedOut) {
      showView('main');
      return;
    }
    try {
      await Shell.invoke('sign_out');
    } catch {
      // sign_out does not fail; the refresh below shows what is true.
    }
    view = 'main';
    await refreshAccount();
  });
  langSelect.addEventListener('change', async () => {
    try {
      await savePrefs({ language: langSelect.value });
    } catch {
      return;
    }
    await loadSettingsQuietly();
  });
  showBubble.addEventListener('change', () => {
    savePrefs({ showBubble: showBubble.checked }).catch(() => {});
    renderSettings();
  });

  // Escape closes the panel from every view; the main view also takes Cmd/Ctrl+Enter (put the
  // selected version back) and Cmd/Ctrl+Z outside the source box (restore the original).
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      hide();
      return;
    }
    if (currentView() !== 'main') return;
    const command = event.metaKey || event.ctrlKey;
    if (!command) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      replace(selectedTurn());
    } else if ((event.key === 'z' || event.key === 'Z') && !event.shiftKey) {
      if (original === null || document.activeElement === source) return;
      event.preventDefault();
      restore();
    }
  });

  // ---- Events and start --------------------------------------------------------------------

  Shell.listen('assistant-open', (event) => onAssistantOpen(event.payload));
  Shell.listen('show-view', (event) => {
    showView(event.payload);
    refreshAccount();
  });
  Shell.listen('trust-changed', () => loadSettingsQuietly());
  Shell.listen('account-changed', () => refreshAccount());
  Shell.listen('sign-in-failed', () => {
    waiting = false;
    signInError.textContent = t('signedOut.tooLong');
    signInError.hidden = false;
    render();
  });
  window.addEventListener('online', () => refreshAccount());
  window.addEventListener('offline', () => {
    offline = true;
    render();
  });

  ask.maxLength = ASK_LIMIT;
  loadSettingsQuietly().then(() => refreshAccount());
})();
