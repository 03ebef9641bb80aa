#!/usr/bin/env node
// Checks the locale files of the panel against the English file.
//
//   node check_locales.mjs <locales folder> [--only CODE[,CODE...]]...
//
// Without --only every supported language must have its file. With --only just the named
// codes are checked (English is always read, as the reference). Each problem is printed on a
// line of its own; the exit status is 1 when there was any, 0 otherwise.

import fs from 'node:fs';
import path from 'node:path';

// The supported languages, in menu order, with the plural categories of each and the ways
// the language names English (lower case; any one of them must appear in idea.1, which
// translates into English everywhere but in the English files).
const LANGS = [
  ['en', 'one other', []],
  ['en-GB', 'one other', []],
  ['en-AU', 'one other', []],
  ['de', 'one other', ['englisch']],
  ['de-CH', 'one other', ['englisch']],
  ['fr', 'one many other', ['anglais']],
  ['fr-CA', 'one many other', ['anglais']],
  ['es', 'one many other', ['inglés']],
  ['es-419', 'one many other', ['inglés']],
  ['pt-BR', 'one many other', ['inglês']],
  ['pt-PT', 'one many other', ['inglês']],
  ['it', 'one many other', ['inglese']],
  ['nl', 'one other', ['engels']],
  ['ja', 'other', ['英語']],
  ['ko', 'other', ['영어']],
  ['zh-Hans', 'other', ['英语', '英文']],
  ['zh-Hant', 'other', ['英語', '英文']],
  ['sv', 'one other', ['engelska']],
  ['da', 'one other', ['engelsk']],
  ['nb', 'one other', ['engelsk']],
  ['fi', 'one other', ['englanti', 'englanni']],
  ['is', 'one other', ['ensk']],
  ['pl', 'one few many other', ['angielsk']],
  ['cs', 'one few many other', ['anglič', 'anglick']],
  ['sk', 'one few many other', ['anglič', 'anglick']],
  ['sl', 'one two few other', ['angleš', 'anglešk']],
  ['hr', 'one few other', ['englesk']],
  ['sr', 'one few other', ['енглеск', 'engleski']],
  ['hu', 'one other', ['angol']],
  ['ro', 'one few other', ['englez']],
  ['bg', 'one other', ['английск']],
  ['el', 'one other', ['αγγλικ']],
  ['et', 'one other', ['inglise']],
  ['lv', 'zero one other', ['angļu']],
  ['lt', 'one few many other', ['anglų', 'angliš']],
  ['uk', 'one few many other', ['англійськ']],
  ['ru', 'one few many other', ['английск']],
  ['tr', 'one other', ['ngilizce']],
  ['he', 'one two other', ['אנגלית']],
  ['ar', 'zero one two few many other', ['إنجليزي', 'انجليزي', 'إنكليزي', 'انكليزي']],
  ['ca', 'one many other', ['anglès']],
  ['eu', 'one other', ['ingeles']],
  ['gl', 'one other', ['inglés']],
  ['lb', 'one other', ['englesch']],
  ['mt', 'one two few many other', ['ingliż']],
  ['af', 'one other', ['engels']],
  ['ms', 'other', ['inggeris']],
  ['id', 'other', ['inggris']],
  ['vi', 'other', ['tiếng anh']],
  ['th', 'other', ['ภาษาอังกฤษ', 'อังกฤษ']],
].map(([code, plural, english]) => ({ code, plural: plural.split(' '), english }));

const ENGLISH_FILES = new Set(['en', 'en-GB', 'en-AU']);
const PLURAL_KEY = 'turn.size';
const NOTE_KEY = '_note';

// Words that stay as they are in every language: the product name, platform names and key
// names. A value made of nothing else (with placeholders, tags, digits and marks) may equal
// the English one.
const NAMES = ['Quillbox', 'macOS', 'Mac', 'Esc', 'OK'];

// Values that are rightly the same as in English because the language's own word is
// spelled the same way. Each entry names the language, the key and the word's reason.
const SAME_AS_ENGLISH = {
  'de': { 'mode.system': 'German "System"' },
  'de-CH': { 'mode.system': 'German "System"' },
  'lb': { 'mode.system': 'Luxembourgish "System"' },
  'sv': { 'mode.system': 'Swedish "system"' },
  'da': { 'mode.system': 'Danish "system"', 'main.send': 'Danish imperative "send"', 'main.stop': 'Danish imperative "stop"', 'icon.pen': 'Danish "pen"' },
  'nb': { 'mode.system': 'Norwegian "system"', 'main.send': 'Norwegian imperative "send"' },
  'fr': { 'main.versions': 'French "versions"', 'theme.violet': 'French "violet"', 'theme.rose': 'French "rose"' },
  'fr-CA': { 'main.versions': 'French "versions"', 'theme.violet': 'French "violet"', 'theme.rose': 'French "rose"' },
  'ca': { 'main.versions': 'Catalan "versions"', 'shortcut.s4.label': 'Catalan "formal"' },
  'es': { 'shortcut.s4.label': 'Spanish "formal"' },
  'es-419': { 'shortcut.s4.label': 'Spanish "formal"' },
  'gl': { 'shortcut.s4.label': 'Galician "formal"' },
  'pt-BR': { 'shortcut.s4.label': 'Portuguese "formal"' },
  'pt-PT': { 'shortcut.s4.label': 'Portuguese "formal"' },
  'it': { 'settings.account': 'Italian uses "account" as its own word' },
  'nl': { 'settings.account': 'Dutch "account"', 'icon.pen': 'Dutch "pen"', 'icon.type': 'Dutch "letter"' },
  'af': { 'main.stop': 'Afrikaans "stop"', 'theme.ink': 'Afrikaans "ink"', 'icon.pen': 'Afrikaans "pen"', 'icon.type': 'Afrikaans "letter"' },
};

// The program runs on Linux desktops: no text names the Mac (also inflected: Macen, Mac-ul; not
// German "mach"), its system or its key signs, and a text that names a key names it as the
// keyboards here are labelled (German ones say Strg).
const OTHER_PLATFORM = /\bMac(?!h)|macOS|\bCmd\b|Command|[⌘⌥⌃]/u;
const KEY_NAMES = { 'main.restoreTitle': /\((?:Ctrl|Strg)\+Z\)$/u };
// Texts that name a button of the page by its label, in the same language: key → the button's key.
const NAMES_BUTTON = { 'welcome.s1.text': 'common.allowAccess' };

const problems = [];
const problem = (file, key, text) => problems.push(key ? `${file}: ${key}: ${text}` : `${file}: ${text}`);

function parseArgs(argv) {
  const args = { dir: null, only: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--only' || a.startsWith('--only=')) {
      const list = a === '--only' ? argv[++i] : a.slice('--only='.length);
      if (!list) throw new Error('--only needs a list of codes');
      args.only ??= [];
      args.only.push(...list.split(',').filter(Boolean));
    } else if (!args.dir) {
      args.dir = a;
    } else {
      throw new Error(`unexpected argument ${a}`);
    }
  }
  if (!args.dir) throw new Error('usage: check_locales.mjs <locales folder> [--only CODE[,CODE...]]');
  return args;
}

function readLocale(dir, code) {
  const file = path.join(dir, `${code}.json`);
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    problem(`${code}.json`, null, 'missing');
    return null;
  }
  try {
    const value = JSON.parse(text);
    if (value === null || typeof value !== 'object' || Array.isArray(value)) {
      problem(`${code}.json`, null, 'is not a JSON object');
      return null;
    }
    return value;
  } catch (e) {
    problem(`${code}.json`, null, `is not valid JSON (${e.message})`);
    return null;
  }
}

const placeholders = (s) => [...new Set(s.match(/\{[A-Za-z0-9_]+\}/g) ?? [])].sort();
const tags = (s) => (s.match(/<[^>]*>/g) ?? []).sort();
const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const show = (list) => (list.length ? list.join(' ') : 'none');

// True when nothing but names, placeholders, tags and non-letters is left.
function languageIndependent(s) {
  let rest = s.replace(/\{[A-Za-z0-9_]+\}/g, '').replace(/<[^>]*>/g, '');
  for (const name of NAMES) rest = rest.split(name).join('');
  return !/\p{L}/u.test(rest);
}

function checkText(file, key, value, english) {
  if (typeof value !== 'string') {
    problem(file, key, 'must be a text');
    return;
  }
  if (value.trim() === '') problem(file, key, 'is empty');
  const want = placeholders(english);
  const got = placeholders(value);
  if (!sameList(want, got)) problem(file, key, `placeholders ${show(got)}, English has ${show(want)}`);
  const wantTags = tags(english);
  const gotTags = tags(value);
  if (!sameList(wantTags, gotTags)) problem(file, key, `tags ${show(gotTags)}, English has ${show(wantTags)}`);
}

function checkPlural(file, key, value, english, categories) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    problem(file, key, 'must be a plural object');
    return;
  }
  const got = Object.keys(value);
  const missing = categories.filter((c) => !got.includes(c));
  const extra = got.filter((c) => !categories.includes(c));
  if (missing.length) problem(file, key, `lacks the plural form(s) ${missing.join(', ')}`);
  if (extra.length) problem(file, key, `has plural form(s) ${extra.join(', ')} that the language does not use`);
  const allowed = placeholders(english.other);
  for (const [cat, form] of Object.entries(value)) {
    if (typeof form !== 'string') {
      problem(file, `${key}.${cat}`, 'must be a text');
      continue;
    }
    if (form.trim() === '') problem(file, `${key}.${cat}`, 'is empty');
    const stray = placeholders(form).filter((p) => !allowed.includes(p));
    if (stray.length) problem(file, `${key}.${cat}`, `placeholders ${stray.join(' ')} that English does not have`);
    if (tags(form).length) problem(file, `${key}.${cat}`, 'holds tags');
  }
  if (typeof value.other === 'string' && !value.other.includes('{n}')) {
    problem(file, `${key}.other`, 'must keep {n}');
  }
}

function checkPlatform(file, key, value) {
  const forms = typeof value === 'string' ? [[key, value]]
    : value && typeof value === 'object' ? Object.entries(value).map(([c, v]) => [`${key}.${c}`, v]) : [];
  for (const [name, text] of forms) {
    if (typeof text !== 'string') continue;
    const other = text.match(OTHER_PLATFORM);
    if (other) problem(file, name, `names another platform ("${other[0]}")`);
  }
  const keyName = KEY_NAMES[key];
  if (keyName && typeof value === 'string' && !keyName.test(value)) {
    problem(file, key, `must name its key as ${keyName.source}`);
  }
}

function checkUntranslated(file, code, key, value, english) {
  if (ENGLISH_FILES.has(code)) return;
  const allowed = SAME_AS_ENGLISH[code] ?? {};
  const pairs = typeof english === 'string'
    ? [[key, value, english]]
    : Object.keys(english).map((c) => [`${key}.${c}`, value?.[c], english[c]]);
  for (const [name, v, e] of pairs) {
    if (typeof v !== 'string' || v !== e) continue;
    if (languageIndependent(e) || Object.hasOwn(allowed, key)) continue;
    problem(file, name, `left in English ("${e}")`);
  }
}

function checkIdea(file, lang, data) {
  const text = `${data['idea.1.label'] ?? ''} ${data['idea.1.prompt'] ?? ''}`.normalize('NFC').toLowerCase();
  if (ENGLISH_FILES.has(lang.code)) {
    if (!text.includes('hindi')) problem(file, 'idea.1', 'the English files translate into Hindi');
    return;
  }
  if (!lang.english.some((w) => text.includes(w.normalize('NFC')))) {
    problem(file, 'idea.1', `must translate into English (expected one of: ${lang.english.join(', ')})`);
  }
}

function checkFile(lang, data, en, keys) {
  const file = `${lang.code}.json`;
  const isEnglishRef = lang.code === 'en';
  for (const key of Object.keys(data)) {
    if (key === NOTE_KEY) {
      if (!isEnglishRef) problem(file, key, 'only the English file holds the note for translators');
    } else if (!Object.hasOwn(en, key)) {
      problem(file, key, 'is not a key of the English file');
    }
  }
  if (isEnglishRef && typeof data[NOTE_KEY] !== 'string') problem(file, NOTE_KEY, 'the note for translators is missing');
  else if (isEnglishRef && data[NOTE_KEY].trim() === '') problem(file, NOTE_KEY, 'is empty');
  for (const key of keys) {
    if (!Object.hasOwn(data, key)) {
      problem(file, key, 'missing');
      continue;
    }
    const value = data[key];
    if (key === PLURAL_KEY) checkPlural(file, key, value, en[key], lang.plural);
    else checkText(file, key, value, en[key]);
    checkUntranslated(file, lang.code, key, value, en[key]);
    checkPlatform(file, key, value);
    const button = NAMES_BUTTON[key];
    if (button && typeof value === 'string' && typeof data[button] === 'string' && !value.includes(data[button])) {
      problem(file, key, `must name the button ${button} ("${data[button]}")`);
    }
  }
  checkIdea(file, lang, data);
}

function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    process.exit(2);
  }
  const byCode = new Map(LANGS.map((l) => [l.code, l]));
  let codes = LANGS.map((l) => l.code);
  if (args.only) {
    for (const c of args.only) if (!byCode.has(c)) problem(`${c}.json`, null, 'is not a supported language code');
    codes = codes.filter((c) => args.only.includes(c));
  }

  let entries;
  try {
    entries = fs.readdirSync(args.dir);
  } catch (e) {
    console.error(`cannot read ${args.dir}: ${e.message}`);
    process.exit(2);
  }
  for (const name of entries) {
    const code = name.endsWith('.json') ? name.slice(0, -5) : null;
    if (!code || !byCode.has(code)) problem(name, null, 'is not the file of a supported language');
  }

  const en = readLocale(args.dir, 'en');
  if (en) {
    const keys = Object.keys(en).filter((k) => k !== NOTE_KEY);
    if (keys.length !== 161) problem('en.json', null, `has ${keys.length} keys, 161 expected`);
    if (en[PLURAL_KEY] === null || typeof en[PLURAL_KEY] !== 'object') {
      problem('en.json', PLURAL_KEY, 'must be a plural object');
    } else {
      for (const code of codes) {
        const data = code === 'en' ? en : readLocale(args.dir, code);
        if (data) checkFile(byCode.get(code), data, en, keys);
      }
    }
  }

  for (const line of problems) console.log(line);
  if (problems.length) {
    console.log(`${problems.length} problem(s) in the locale files`);
    process.exit(1);
  }
  console.log(`locale files OK (${codes.length} checked)`);
}

main();
