// The localisation module of both pages. It picks the interface language (the user's choice, or
// the best match for the computer's languages), loads the texts of locales/<code>.json with the
// English texts beneath them, fills the marked elements of the page, and gives scripts the text
// of a key with its placeholders filled and its plural form chosen.
//
// Markup marks:
//   data-i18n="key"                   the element's text becomes the key's text (plain text)
//   data-i18n-html="key"              the element's content becomes the key's text, as markup
//   data-i18n-attr="title:key a:key"  each named attribute is set to its key's text
//
// Only data-i18n-html produces markup, and only from the locale files, which are the program's
// own embedded files; it fills no placeholders. `t` returns plain text: callers put it into the
// page as text (textContent, attributes), never as markup, so a placeholder filled with an
// outside value (an application name, a question) cannot become markup.
window.I18N = (() => {
  'use strict';

  // The supported languages in the order of the language menu. `dir` only for right-to-left.
  const LANGS = [
    { code: 'en', name: 'English (US)' },
    { code: 'en-GB', name: 'English (UK)' },
    { code: 'en-AU', name: 'English (Australia)' },
    { code: 'de', name: 'Deutsch' },
    { code: 'de-CH', name: 'Deutsch (Schweiz)' },
    { code: 'fr', name: 'Français' },
    { code: 'fr-CA', name: 'Français (Canada)' },
    { code: 'es', name: 'Español (España)' },
    { code: 'es-419', name: 'Español (Latinoamérica)' },
    { code: 'pt-BR', name: 'Português (Brasil)' },
    { code: 'pt-PT', name: 'Português (Portugal)' },
    { code: 'it', name: 'Italiano' },
    { code: 'nl', name: 'Nederlands' },
    { code: 'ja', name: '日本語' },
    { code: 'ko', name: '한국어' },
    { code: 'zh-Hans', name: '简体中文' },
    { code: 'zh-Hant', name: '繁體中文' },
    { code: 'sv', name: 'Svenska' },
    { code: 'da', name: 'Dansk' },
    { code: 'nb', name: 'Norsk bokmål' },
    { code: 'fi', name: 'Suomi' },
    { code: 'is', name: 'Íslenska' },
    { code: 'pl', name: 'Polski' },
    { code: 'cs', name: 'Čeština' },
    { code: 'sk', name: 'Slovenčina' },
    { code: 'sl', name: 'Slovenščina' },
    { code: 'hr', name: 'Hrvatski' },
    { code: 'sr', name: 'Српски' },
    { code: 'hu', name: 'Magyar' },
    { code: 'ro', name: 'Română' },
    { code: 'bg', name: 'Български' },
    { code: 'el', name: 'Ελληνικά' },
    { code: 'et', name: 'Eesti' },
    { code: 'lv', name: 'Latviešu' },
    { code: 'lt', name: 'Lietuvių' },
    { code: 'uk', name: 'Українська' },
    { code: 'ru', name: 'Русский' },
    { code: 'tr', name: 'Türkçe' },
    { code: 'he', name: 'עברית', dir: 'rtl' },
    { code: 'ar', name: 'العربية', dir: 'rtl' },
    { code: 'ca', name: 'Català' },
    { code: 'eu', name: 'Euskara' },
    { code: 'gl', name: 'Galego' },
    { code: 'lb', name: 'Lëtzebuergesch' },
    { code: 'mt', name: 'Malti' },
    { code: 'af', name: 'Afrikaans' },
    { code: 'ms', name: 'Bahasa Melayu' },
    { code: 'id', name: 'Bahasa Indonesia' },
    { code: 'vi', name: 'Tiếng Việt' },
    { code: 'th', name: 'ไทย' },
  ];

  // System language tags (lower case) that map to a supported code other than their own.
  const ALIAS = {
    'zh-tw': 'zh-Hant',
    'zh-hk': 'zh-Hant',
    'zh-mo': 'zh-Hant',
    'no': 'nb',
    'nn': 'nb',
    'en-nz': 'en-AU',
    'en-ie': 'en-GB',
    'de-li': 'de-CH',
    'pt': 'pt-BR',
    'iw': 'he',
  };

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const BY_LOWER = new Map(LANGS.map((entry) => [entry.code.toLowerCase(), entry.code]));
  const PLACEHOLDER = /\{(\w+)\}/g;
  const DATE_ONLY = /^\d{4}-\d{2}-\d{2}$/;

  let lang = 'en';
  let strings = Object.create(null);
  let plurals = new Intl.PluralRules('en');

  // The locale object of one language; an empty object when the file is missing, unreadable or
  // not a JSON object.
  async function read(code) {
    try {
      const reply = await fetch('locales/' + code + '.json');
      if (!reply.ok) return {};
      const data = await reply.json();
      return data !== null && typeof data === 'object' && !Array.isArray(data) ? data : {};
    } catch {
      return {};
    }
  }

  // The supported code for the first tag that gives one, or null.
  function match(tags) {
    for (const raw of tags || []) {
      const tag = String(raw).toLowerCase();
      const base = tag.split('-')[0];
      let code = null;
      if (BY_LOWER.has(tag)) code = BY_LOWER.get(tag);
      else if (hasOwn(ALIAS, tag)) code = ALIAS[tag];
      else if (tag.startsWith('zh-hant')) code = 'zh-Hant';
      else if (base === 'zh') code = 'zh-Hans';
      else if (base === 'es') code = 'es-419';
      else if (BY_LOWER.has(base)) code = BY_LOWER.get(base);
      if (code) return code;
    }
    return null;
  }

  function systemLang() {
    const list = navigator.languages;
    const tags = list && list.length ? list : [navigator.language];
    return match(tags) || 'en';
  }

  async function load(pref) {
    const entry = LANGS.find((candidate) => candidate.code === pref);
    const code = entry ? pref : systemLang();
    lang = code;
    const [english, own] = await Promise.all([read('en'), code === 'en' ? {} : read(code)]);
    strings = Object.assign(Object.create(null), english, own);
    plurals = new Intl.PluralRules(code);
    const root = document.documentElement;
    root.lang = code;
    root.dir = (LANGS.find((candidate) => candidate.code === code) || {}).dir || 'ltr';
    translateDom(document);
    return code;
  }

  function t(key, vars) {
    const values = vars || {};
    let value = hasOwn(strings, key) ? strings[key] : undefined;
    if (value !== null && typeof value === 'object') {
      const n = values.n === undefined || values.n === null ? 0 : values.n;
      const category = plurals.select(n);
      value = hasOwn(value, category) ? value[category] : value.other;
    }
    if (typeof value !== 'string') return key;
    return value.replace(PLACEHOLDER, (whole, name) => {
      if (!hasOwn(values, name)) return whole;
      const filler = values[name];
      return typeof filler === 'number' ? num(filler) : String(filler);
    });
  }

  function has(key) {
    return hasOwn(strings, key);
  }

  // The root itself counts when it carries a mark, so a freshly built element can be
  // translated on its own.
  function marked(root, attribute) {
    const selector = '[' + attribute + ']';
    const found = Array.from(root.querySelectorAll(selector));
    if (root.nodeType === Node.ELEMENT_NODE && root.matches(selector)) found.unshift(root);
    return found;
  }

  function translateDom(root) {
    const scope = root || document;
    for (const element of marked(scope, 'data-i18n')) {
      element.textContent = t(element.getAttribute('data-i18n'));
    }
    for (const element of marked(scope, 'data-i18n-html')) {
      element.innerHTML = t(element.getAttribute('data-i18n-html'));
    }
    for (const element of marked(scope, 'data-i18n-attr')) {
      for (const pair of element.getAttribute('data-i18n-attr').split(' ')) {
        const colon = pair.indexOf(':');
        if (colon <= 0 || colon === pair.length - 1) continue;
        try {
          element.setAttribute(pair.slice(0, colon), t(pair.slice(colon + 1)));
        } catch {
          // Not a valid attribute name: the other pairs are still set.
        }
      }
    }
  }

  function num(n) {
    return new Intl.NumberFormat(lang).format(n);
  }

  // A date alone ("2025-03-05") is that calendar day wherever the computer is; a date with a
  // time is shown as the local day of that moment. Text that is no date gives an empty text.
  function fmtDate(iso) {
    if (!iso) return '';
    const text = String(iso);
    const date = new Date(text);
    if (Number.isNaN(date.getTime())) return '';
    const options = { month: 'short', day: 'numeric', year: 'numeric' };
    if (DATE_ONLY.test(text)) options.timeZone = 'UTC';
    return new Intl.DateTimeFormat(lang, options).format(date);
  }

  function sitePrefix() {
    return lang === 'en' ? '' : '/' + lang.toLowerCase();
  }

  return {
    LANGS,
    load,
    t,
    has,
    translateDom,
    num,
    fmtDate,
    sitePrefix,
    systemLang,
    lang: () => lang,
  };
})();
