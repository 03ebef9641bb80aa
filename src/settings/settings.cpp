/*
 * Reads, writes and stores the settings record as a JSON file. parse_settings checks that the
 * bytes are UTF-8 and hands them to Reader. Reader is a strict JSON reader that accepts the record
 * either as an object keyed by kFieldNames or as an array in that same order; serialize_settings
 * writes the object form back in that order. load_settings renames an unreadable or rejected file
 * aside; when that rename fails, the path goes into a mutex-guarded pending set, and the next
 * write_settings_file to that path must set the file aside before replacing anything. Saves go to
 * a temporary file that is synced and renamed over the link-resolved target, and
 * remove_interrupted_saves deletes old temporaries.
 */
#include "settings/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/utf8.h"

namespace quillbox {

// Hidden-application entries as (id, name) pairs; some ids end in ".*", and one id comes from a
// named constant rather than a literal. A fresh list is built on each call.
std::vector<HiddenApp> default_hidden_apps() {
  return {
      {"com.microsoft.VSCode", "Visual Studio Code"},
      {"com.microsoft.VSCodeInsiders", "VS Code Insiders"},
      {"com.todesktop.230313mzl4w4u92", "Cursor"},
      {"com.exafunction.windsurf", "Windsurf"},
      {"dev.zed.Zed", "Zed"},
      {"com.sublimetext.*", "Sublime Text"},
      {"com.apple.dt.Xcode", "Xcode"},
      {"com.jetbrains.*", "JetBrains IDEs"},
      {"com.google.android.studio", "Android Studio"},
      {"com.apple.Terminal", "Terminal"},
      {"com.googlecode.iterm2", "iTerm"},
      {"dev.warp.Warp-Stable", "Warp"},
      {std::string(kGhosttyBundleId), "Ghostty"},
      {"com.1password.*", "1Password"},
      {"com.bitwarden.desktop", "Bitwarden"},
      {"com.apple.keychainaccess", "Keychain Access"},
      {"com.apple.Passwords", "Passwords"},
  };
}

Settings default_settings() { return Settings{}; }

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Containers nested deeper than this reject the file (JSON lets a reader bound the depth; no
// settings file comes near it).
constexpr int kMaxDepth = 512;

// The order is the field number used by read_field, the position of each field in the array form,
// and the order serialize_settings writes the keys in; changing it changes the file format.
constexpr std::array<std::string_view, 10> kFieldNames = {
    "show_bubble", "onboarded",   "device_id", "hidden_apps",   "appearance",
    "theme",       "cursor_icon", "shortcuts", "account_token", "language",
};

// The names already met in one object. Objects are small; large skipped ones switch to a hash.
class KeySet {
 public:
  // False when `key` was already there.
  bool insert(std::string key) {
    // Once the names have moved to the hash they stay there, so small_ is then always empty.
    if (!hashed_.empty()) return hashed_.insert(std::move(key)).second;
    for (const std::string& k : small_) {
      if (k == key) return false;
    }
    small_.push_back(std::move(key));
    // The 17th distinct name moves all names into the hash, so a long skipped object costs one
    // hash lookup per name instead of a scan of up to 16.
    if (small_.size() > 16) {
      hashed_.insert(std::make_move_iterator(small_.begin()),
                     std::make_move_iterator(small_.end()));
      small_.clear();
    }
    return true;
  }

 private:
  std::vector<std::string> small_;
  std::unordered_set<std::string> hashed_;
};

// A strict JSON (RFC 8259) reader over an already UTF-8-checked text, with the settings file's
// typing rules on top. Every function answers false once the text is rejected; the first
// problem is kept in error_.
class Reader {
 public:
  // Keeps only a view: the text must outlive the Reader.
  explicit Reader(std::string_view text) : s_(text) {}

  // The whole text must be one object or one array, with only white space around it.
  Result<Settings> read() {
    // Starts from a default-constructed Settings, so a field the file leaves out keeps that value.
    // On any failure the partly filled record is dropped and only the error comes back.
    Settings settings;
    skip_ws();
    bool ok = false;
    if (at_end()) {
      ok = fail("the file holds no JSON value");
    } else if (s_[pos_] == '{') {
      ok = read_object_form(&settings);
    } else if (s_[pos_] == '[') {
      ok = read_array_form(&settings);
    } else {
      ok = fail("expected an object or an array");
    }
    if (ok) {
      skip_ws();
      if (!at_end()) ok = fail("unexpected text after the settings value");
    }
    if (!ok) return make_error(error_);
    return settings;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }

  bool fail(std::string_view what) {
    // Only the first failure is kept, with the position where it was found, e.g. "byte 12: invalid
    // literal". Callers that fail again while unwinding do not overwrite it.
    if (error_.empty()) error_ = "byte " + std::to_string(pos_) + ": " + std::string(what);
    return false;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool next_is(char c) const { return !at_end() && s_[pos_] == c; }

  bool expect(char c, std::string_view what) {
    if (!next_is(c)) return fail(what);
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    // substr clips at the end of the text, so a truncated "tru" at the end compares unequal and
    // fails instead of reading past it.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool read_null_if_present(bool* was_null) {
    *was_null = next_is('n');
    // Only the first letter decides: "n" commits to null, so "nope" fails as an invalid literal
    // instead of being tried as text.
    return *was_null ? literal("null") : true;
  }

  // Whether an object's member names must differ: they must in the objects whose members are
  // read (the settings object, list entries); a skipped value is any JSON value, repeated
  // names included.
  enum class Names { kUnique, kAny };

  // Calls on_member(key) with the position at the member's value (white space skipped); the
  // callback reads the value.
  template <class F>
  bool read_object(int depth, Names names, F&& on_member) {
    // Depth is checked before the brace is taken, so the error points at the container that goes
    // too deep.
    if (depth > kMaxDepth) return fail("containers nested too deeply");
    if (!expect('{', "expected an object")) return false;
    // A fresh set per object: the same name may appear in different objects.
    KeySet seen;
    skip_ws();
    if (next_is('}')) {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      std::string key;
      if (!next_is('"')) return fail("expected a member name in double quotes");
      // Kept so that a duplicate name is reported at its opening quote rather than after it.
      size_t key_pos = pos_;
      // A name is only compared, never kept: a lone surrogate in it is no field's name.
      if (!read_string(names == Names::kUnique ? &key : nullptr, Surrogates::kLoneAllowed)) {
        return false;
      }
      if (names == Names::kUnique && !seen.insert(key)) {
        pos_ = key_pos;
        return fail("the member name \"" + key + "\" occurs twice");
      }
      skip_ws();
      if (!expect(':', "expected ':' after a member name")) return false;
      skip_ws();
      // The callback must consume exactly one value; the loop then expects ',' or '}'.
      if (!on_member(key)) return false;
      skip_ws();
      // After a comma the loop demands a quoted name, so a trailing comma as in {"a": 1,} is
      // rejected.
      if (next_is(',')) {
        ++pos_;
        continue;
      }
      return expect('}', "expected ',' or '}' in an object");
    }
  }

  // Calls on_element(index) with the position at each element.
  template <class F>
  bool read_array(int depth, F&& on_element) {
    if (depth > kMaxDepth) return fail("containers nested too deeply");
    if (!expect('[', "expected an array")) return false;
    skip_ws();
    if (next_is(']')) {
      ++pos_;
      return true;
    }
    // A trailing comma makes on_element start at ']', which no value reader accepts.
    for (size_t index = 0;; ++index) {
      skip_ws();
      if (!on_element(index)) return false;
      skip_ws();
      if (next_is(',')) {
        ++pos_;
        continue;
      }
      return expect(']', "expected ',' or ']' in an array");
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned* out) {
    // The unsigned subtraction cannot wrap, because pos_ never passes s_.size().
    if (s_.size() - pos_ < 4) return fail("a \\u escape needs four hexadecimal digits");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(s_[pos_ + i]);
      if (h < 0) return fail("a \\u escape needs four hexadecimal digits");
      v = v * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  // Whether a \u escape of a lone UTF-16 surrogate is accepted. JSON's grammar allows one, but
  // it stands for no character: a text the record keeps refuses it; a skipped value or a member
  // name takes it (decoded to the surrogate's own three-byte form, which is never stored).
  enum class Surrogates { kPairedOnly, kLoneAllowed };

  // After a high surrogate escape: reads the low one when "\uDC00"-"\uDFFF" follows.
  bool low_surrogate_follows(unsigned* low) {
    // Only looks ahead. Nothing is consumed unless a low surrogate escape is there, so any other
    // escape is read on the next turn of read_string.
    if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    unsigned v = 0;
    for (size_t i = 2; i < 6; ++i) {
      int h = hex_value(s_[pos_ + i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    pos_ += 6;
    *low = v;
    return true;
  }

  // Reads a string token; `out` receives the decoded text (null: only checked).
  bool read_string(std::string* out, Surrogates surrogates) {
    if (!expect('"', "expected a string")) return false;
    while (true) {
      size_t run = pos_;
      // Copies runs of plain bytes at once; a quote, a backslash or a control byte below 0x20 ends
      // the run.
      while (!at_end()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (out) out->append(s_.substr(run, pos_ - run));
      if (at_end()) return fail("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail("control character in a string");
      ++pos_;
      if (at_end()) return fail("unterminated string");
      char e = s_[pos_++];
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          // Steps back so the error points at the escape letter, not past it.
          --pos_;
          return fail("invalid escape in a string");
      }
      if (e != 'u') {
        if (out) out->push_back(simple);
        continue;
      }
      unsigned cp = 0;
      if (!read_hex4(&cp)) return false;
      const bool strict = surrogates == Surrogates::kPairedOnly;
      // A low surrogate escape reached here has no high one before it, because
      // low_surrogate_follows already consumed any paired low one.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        if (strict) return fail("lone low surrogate escape");
      } else if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low = 0;
        if (low_surrogate_follows(&low)) {
          // Combines the pair: 0xD800 with 0xDC00 gives 0x10000 + (0 << 10) + 0 = 0x10000.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (strict) {
          return fail("high surrogate escape without a low one");
        }
      }
      // In kLoneAllowed mode an unpaired surrogate reaches this line unchanged as cp.
      if (out) append_utf8(out, cp);
    }
  }

  bool digits() {
    size_t start = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool read_number() {
    // A leading zero ends the integer part. In "012" only "0" is read, and the "1" then fails in
    // the enclosing object or array.
    if (next_is('-')) ++pos_;
    if (next_is('0')) {
      ++pos_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (next_is('.')) {
      ++pos_;
      if (!digits()) return fail("invalid number");
    }
    if (next_is('e') || next_is('E')) {
      ++pos_;
      if (next_is('+') || next_is('-')) ++pos_;
      if (!digits()) return fail("invalid number");
    }
    return true;
  }

  // Checks one value of any kind and drops it.
  bool skip_value(int depth) {
    // No field's value is a number, so numbers are only ever checked here and dropped, like every
    // value under an unknown key.
    if (at_end()) return fail("expected a value");
    switch (s_[pos_]) {
      case '{':
        // kAny: a skipped object may repeat names, and the key argument stays empty because names
        // are not decoded.
        return read_object(depth + 1, Names::kAny,
                           [&](const std::string&) { return skip_value(depth + 1); });
      case '[':
        return read_array(depth + 1, [&](size_t) { return skip_value(depth + 1); });
      case '"':
        return read_string(nullptr, Surrogates::kLoneAllowed);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return read_number();
        return fail("expected a value");
    }
  }

  bool read_bool(bool* out) {
    if (next_is('t')) {
      *out = true;
      return literal("true");
    }
    if (next_is('f')) {
      *out = false;
      return literal("false");
    }
    return fail("expected true or false");
  }

  bool read_text(std::string* out) {
    if (!next_is('"')) return fail("expected a string");
    // Clears first, so the field ends up holding only this string's text.
    out->clear();
    return read_string(out, Surrogates::kPairedOnly);
  }

  // An entry of hidden_apps or shortcuts: an object with exactly the named keys (others
  // skipped), or an array of exactly that many strings in that order.
  template <size_t N>
  bool read_entry(int depth, const std::array<std::string_view, N>& names,
                  const std::array<std::string*, N>& fields) {
    // In the array form, an index of N or beyond fails before it is read, and count catches a
    // short array after it closes. With N = 2, ["a"] fails as too few and ["a","b","c"] as too
    // many.
    if (next_is('[')) {
      size_t count = 0;
      if (!read_array(depth + 1, [&](size_t index) {
            if (index >= N) return fail("too many elements in an entry array");
            ++count;
            return read_text(fields[index]);
          })) {
        return false;
      }
      if (count != N) return fail("too few elements in an entry array");
      return true;
    }
    if (!next_is('{')) return fail("expected an object or an array for an entry");
    std::array<bool, N> found{};
    // Entry keys must be unique. Keys other than the named ones are skipped, and afterwards each
    // named key must have been seen.
    if (!read_object(depth + 1, Names::kUnique, [&](const std::string& key) {
          for (size_t i = 0; i < N; ++i) {
            if (key == names[i]) {
              found[i] = true;
              return read_text(fields[i]);
            }
          }
          return skip_value(depth + 1);
        })) {
      return false;
    }
    for (size_t i = 0; i < N; ++i) {
      if (!found[i]) return fail("an entry lacks the key \"" + std::string(names[i]) + "\"");
    }
    return true;
  }

  bool read_hidden_apps(int depth, std::vector<HiddenApp>* out) {
    static constexpr std::array<std::string_view, 2> kNames = {"id", "name"};
    // Entries collect into the caller's local vector, which read_field moves into the settings
    // only when the whole array was read.
    return read_array(depth + 1, [&](size_t) {
      HiddenApp app;
      if (!read_entry<2>(depth + 1, kNames, {&app.id, &app.name})) return false;
      out->push_back(std::move(app));
      return true;
    });
  }

  bool read_shortcuts(int depth, std::vector<ShortcutButton>* out) {
    static constexpr std::array<std::string_view, 3> kNames = {"id", "label", "prompt"};
    return read_array(depth + 1, [&](size_t) {
      ShortcutButton button;
      if (!read_entry<3>(depth + 1, kNames, {&button.id, &button.label, &button.prompt})) {
        return false;
      }
      out->push_back(std::move(button));
      return true;
    });
  }

  // Reads the value of field `index` (0-9, the order of Settings) at depth `depth`.
  bool read_field(size_t index, int depth, Settings* s) {
    switch (index) {
      case 0:
        return read_bool(&s->show_bubble);
      case 1:
        return read_bool(&s->onboarded);
      case 2:
        return read_text(&s->device_id);
      case 3: {
        // Unlike shortcuts and account_token, hidden_apps has no null form.
        if (!next_is('[')) return fail("expected an array for hidden_apps");
        std::vector<HiddenApp> apps;
        if (!read_hidden_apps(depth, &apps)) return false;
        s->hidden_apps = std::move(apps);
        return true;
      }
      case 4:
        return read_text(&s->appearance);
      case 5:
        return read_text(&s->theme);
      case 6:
        return read_text(&s->cursor_icon);
      case 7: {
        bool was_null = false;
        if (!read_null_if_present(&was_null)) return false;
        if (was_null) {
          // Null leaves shortcuts empty, which differs from an empty array; serialize_settings
          // writes back null or [] to match.
          s->shortcuts.reset();
          return true;
        }
        if (!next_is('[')) return fail("expected null or an array for shortcuts");
        std::vector<ShortcutButton> buttons;
        if (!read_shortcuts(depth, &buttons)) return false;
        s->shortcuts = std::move(buttons);
        return true;
      }
      case 8: {
        bool was_null = false;
        if (!read_null_if_present(&was_null)) return false;
        if (was_null) {
          s->account_token.reset();
          return true;
        }
        std::string token;
        if (!read_text(&token)) return false;
        s->account_token = std::move(token);
        return true;
      }
      default:
        // Index 9, language. read_array_form stops before index 10, and read_object_form passes
        // only indexes of kFieldNames.
        return read_text(&s->language);
    }
  }

  bool read_object_form(Settings* s) {
    // Known names go to read_field by their index. Unknown names are checked and skipped, and a
    // missing field keeps its default.
    return read_object(1, Names::kUnique, [&](const std::string& key) {
      for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (key == kFieldNames[i]) return read_field(i, 1, s);
      }
      return skip_value(1);
    });
  }

  bool read_array_form(Settings* s) {
    return read_array(1, [&](size_t index) {
      // Fewer than ten elements are allowed; the remaining fields keep their defaults.
      if (index >= kFieldNames.size()) return fail("more than ten elements in the array form");
      return read_field(index, 1, s);
    });
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Result<Settings> parse_settings(std::string_view text) {
  // first_invalid_utf8 returns the text's size when every byte is valid. Otherwise the offset of
  // the first bad byte is reported and Reader never runs, so Reader only ever sees valid UTF-8.
  if (size_t bad = first_invalid_utf8(text); bad != text.size()) {
    return make_error("byte " + std::to_string(bad) + ": not valid UTF-8");
  }
  return Reader(text).read();
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void write_string(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// Writes `"key": value` lines of an entry object and the braces around them.
template <size_t N>
void write_entry(std::string* out, const std::array<std::string_view, N>& names,
                 const std::array<const std::string*, N>& values) {
  out->append("    {\n");
  for (size_t i = 0; i < N; ++i) {
    out->append("      \"");
    out->append(names[i]);
    out->append("\": ");
    write_string(out, *values[i]);
    out->append(i + 1 < N ? ",\n" : "\n");
  }
  out->append("    }");
}

template <class T, class F>
void write_list(std::string* out, const std::vector<T>& items, F&& write_one) {
  // An empty list stays on the key's line as [], which the reader accepts as an empty array.
  if (items.empty()) {
    out->append("[]");
    return;
  }
  out->append("[\n");
  for (size_t i = 0; i < items.size(); ++i) {
    write_one(items[i]);
    out->append(i + 1 < items.size() ? ",\n" : "\n");
  }
  out->append("  ]");
}

void write_hidden_apps(std::string* out, const std::vector<HiddenApp>& apps) {
  static constexpr std::array<std::string_view, 2> kNames = {"id", "name"};
  write_list(out, apps, [&](const HiddenApp& app) {
    write_entry<2>(out, kNames, {&app.id, &app.name});
  });
}

void write_shortcuts(std::string* out, const std::vector<ShortcutButton>& buttons) {
  static constexpr std::array<std::string_view, 3> kNames = {"id", "label", "prompt"};
  write_list(out, buttons, [&](const ShortcutButton& b) {
    write_entry<3>(out, kNames, {&b.id, &b.label, &b.prompt});
  });
}

// Checked before anything is written, so a saved file always passes the UTF-8 check that
// parse_settings applies first.
bool all_text_is_utf8(const Settings& s) {
  auto ok = [](const std::string& t) { return first_invalid_utf8(t) == t.size(); };
  if (!ok(s.device_id) || !ok(s.appearance) || !ok(s.theme) || !ok(s.cursor_icon) ||
      !ok(s.language)) {
    return false;
  }
  for (const HiddenApp& a : s.hidden_apps) {
    if (!ok(a.id) || !ok(a.name)) return false;
  }
  if (s.shortcuts) {
    for (const ShortcutButton& b : *s.shortcuts) {
      if (!ok(b.id) || !ok(b.label) || !ok(b.prompt)) return false;
    }
  }
  return !s.account_token || ok(*s.account_token);
}

}  // namespace

// Writes every field in kFieldNames order with two-space indentation, so the output parses back
// through the object form. The text ends at the closing brace, with no newline.
std::string serialize_settings(const Settings& s) {
  std::string out;
  // Only a capacity estimate; longer text just grows the string.
  out.reserve(256 + 96 * s.hidden_apps.size());
  auto key = [&](std::string_view name) {
    out.append("  \"");
    out.append(name);
    out.append("\": ");
  };
  auto text_or_null = [&](const std::optional<std::string>& t) {
    if (t) {
      write_string(&out, *t);
    } else {
      out.append("null");
    }
  };
  out.append("{\n");
  key(kFieldNames[0]);
  out.append(s.show_bubble ? "true" : "false");
  out.append(",\n");
  key(kFieldNames[1]);
  out.append(s.onboarded ? "true" : "false");
  out.append(",\n");
  key(kFieldNames[2]);
  write_string(&out, s.device_id);
  out.append(",\n");
  key(kFieldNames[3]);
  write_hidden_apps(&out, s.hidden_apps);
  out.append(",\n");
  key(kFieldNames[4]);
  write_string(&out, s.appearance);
  out.append(",\n");
  key(kFieldNames[5]);
  write_string(&out, s.theme);
  out.append(",\n");
  key(kFieldNames[6]);
  write_string(&out, s.cursor_icon);
  out.append(",\n");
  key(kFieldNames[7]);
  if (s.shortcuts) {
    write_shortcuts(&out, *s.shortcuts);
  } else {
    out.append("null");
  }
  out.append(",\n");
  key(kFieldNames[8]);
  text_or_null(s.account_token);
  out.append(",\n");
  key(kFieldNames[9]);
  write_string(&out, s.language);
  out.append("\n}");
  return out;
}

// ---------------------------------------------------------------------------------------------
// The file

namespace {

// Turns an errno value into an Error carrying the system's message for it.
Error os_error(int err) { return make_error(std::system_category().message(err)); }

// Paths whose rejected file could not be set aside at load. A write to such a path sets the
// file aside first, or fails.
std::mutex g_pending_mutex;
// Entries are pending_key strings. load_settings erases its path's entry before reading, so each
// load decides afresh whether the path is pending.
std::set<std::string> g_pending_set_aside;

// Lets differently spelled paths to one place share a key: "dir/../s.json" and "s.json" give the
// same absolute, lexically normal string. Links are not resolved, and when absolute fails the path
// is normalized as given.
std::string pending_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

struct FileRead {
  // kMissing means nothing is at the path; bytes and problem are filled only for the kind their
  // comments name.
  enum Kind { kMissing, kUnreadable, kBytes } kind = kMissing;
  std::string bytes;    // kBytes
  std::string problem;  // kUnreadable
};

FileRead read_settings_bytes(const std::filesystem::path& path) {
  FileRead r;
  // O_NONBLOCK: a FIFO at the path must not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // ENOTDIR covers a path through something that is not a folder. Either way, the caller starts
    // from defaults without setting anything aside.
    if (err == ENOENT || err == ENOTDIR) return r;  // nothing there (a dangling link included)
    r.kind = FileRead::kUnreadable;
    r.problem = std::system_category().message(err);
    return r;
  }
  struct stat st {};
  // Every branch below leaves the kind kUnreadable, except the end-of-file branch, which alone
  // sets kBytes.
  r.kind = FileRead::kUnreadable;
  if (::fstat(fd, &st) != 0) {
    r.problem = std::system_category().message(errno);
  } else if (!S_ISREG(st.st_mode)) {
    r.problem = "not a regular file";
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsFileSize) {
    r.problem = "larger than the size limit";
  } else {
    // One byte more than the reported size, so a file of exactly that size needs a second read
    // that returns 0. For st_size 100 the buffer holds 101, the reads give 100 then 0, and the
    // buffer shrinks to 100.
    std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t used = 0;
    while (true) {
      if (used == bytes.size()) {
        // A file that grew after fstat makes the buffer double, capped at the limit plus one;
        // filling that capped buffer means the file is over the limit.
        if (bytes.size() > kMaxSettingsFileSize) {
          r.problem = "larger than the size limit";
          break;
        }
        bytes.resize(std::min(bytes.size() * 2, kMaxSettingsFileSize + 1));
      }
      ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
      if (n < 0) {
        // An interrupted read is retried.
        if (errno == EINTR) continue;
        r.problem = std::system_category().message(errno);
        break;
      }
      if (n == 0) {
        bytes.resize(used);
        r.kind = FileRead::kBytes;
        r.bytes = std::move(bytes);
        break;
      }
      used += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return r;
}

// A set-aside file still holds what the settings held (the device id, the user's own prompts):
// a regular file of ours that others could read, as an earlier version wrote it, is narrowed
// to its owner. Anything else (a folder, a link, another user's file) is left as it is.
void narrow_set_aside(const std::filesystem::path& target) {
  // O_NOFOLLOW makes open fail on a link, so only a file actually at target is changed.
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Only a regular file owned by the effective user with any group or other bits is touched.
  // Masking with 07700 keeps the owner and special bits, so 0644 becomes 0600.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 07700);
  }
  ::close(fd);
}

// Moves whatever is at `path` (file, folder or link) to the first free name of
// "<name>.rejected", "<name>.rejected-2", ... beside it. Never replaces an existing entry.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  constexpr int kMaxTries = 10000;
  for (int n = 1; n <= kMaxTries; ++n) {
    std::filesystem::path target = path;
    target += n == 1 ? std::string(".rejected") : ".rejected-" + std::to_string(n);
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting, and the next name
    // is tried.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      narrow_set_aside(target);
      return target;
    }
    int err = errno;
    if (err == EEXIST) continue;
    // EINVAL and ENOSYS mean the flag is unsupported there; any other error ends the attempt.
    if (err != EINVAL && err != ENOSYS) return os_error(err);
    // The file system cannot rename without replacing: look first.
    struct stat st {};
    // An existing entry of any kind, a link included, takes the name: try the next one.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return os_error(errno);
    if (::rename(path.c_str(), target.c_str()) == 0) {
      narrow_set_aside(target);
      return target;
    }
    return os_error(errno);
  }
  // All 10000 names were taken.
  return os_error(EEXIST);
}

// The file holds the device id, the hidden applications and the user's own prompts: only its
// owner may read it, and only its owner may enter a folder a save creates for it.
constexpr mode_t kFolderMode = 0700;
// Applied through open's mode argument, so the process mask can narrow it further.
constexpr mode_t kFileMode = 0600;

// Creates `dir` and every missing folder above it, each with kFolderMode less the mask.
Result<void> create_folders(const std::filesystem::path& dir) {
  // An empty parent means a bare file name in the current folder: nothing to create.
  if (dir.empty()) return ok();
  struct stat st {};
  // Fast path: an existing folder needs no walk, and something else at that name is ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? ok() : Result<void>(os_error(ENOTDIR));
  }
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : dir) {
    prefix /= part;
    // The root is never created; the walk starts below it.
    if (part == prefix.root_path() || part == prefix.root_directory()) continue;
    if (::mkdir(prefix.c_str(), kFolderMode) == 0) continue;
    int err = errno;
    // EEXIST is accepted only when the entry is a folder, possibly one another process made
    // meanwhile.
    if (err != EEXIST) return os_error(err);
    if (::stat(prefix.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  }
  return ok();
}

// The file a save replaces: `path`, or where the chain of symbolic links at `path` leads.
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  // Follows at most 40 links and then fails with ELOOP, so a cycle of links cannot loop forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // A missing entry ends the chain: a dangling link's destination is the file that the save
      // creates.
      if (errno == ENOENT) return current;
      return os_error(errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(current, ec);
    if (ec) return make_error(ec.message());
    // A relative link is resolved from the folder holding the link, not from the current folder.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return os_error(ELOOP);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than given; the loop writes the rest and retries an interrupted
    // call.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Temporary files of a save: kSaveTempPrefix, the process id, "-", a counter, kSaveTempSuffix.
constexpr std::string_view kSaveTempPrefix = ".quillbox-save-";
constexpr std::string_view kSaveTempSuffix = ".tmp";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matches only the exact pattern replace_file makes, so remove_interrupted_saves deletes nothing
// else. ".quillbox-save-123-0.tmp" matches; ".quillbox-save-12a-0.tmp" does not, nor does
// ".quillbox-save-1-2-3.tmp", since the part after its first dash holds another dash.
bool is_save_temp_name(std::string_view name) {
  if (!name.starts_with(kSaveTempPrefix) || !name.ends_with(kSaveTempSuffix)) return false;
  name.remove_prefix(kSaveTempPrefix.size());
  name.remove_suffix(kSaveTempSuffix.size());
  size_t dash = name.find('-');
  return dash != std::string_view::npos && all_digits(name.substr(0, dash)) &&
         all_digits(name.substr(dash + 1));
}

// Writes `bytes` to a new file beside `target` and renames it over `target`. The new file has
// kFileMode less the mask, whatever the mode of the file it replaces.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  // Shared by all threads of the process. With the process id it gives a new name on each call,
  // and O_EXCL refuses any name already present.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path folder = target.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    temp = folder / (std::string(kSaveTempPrefix) + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + std::string(kSaveTempSuffix));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kFileMode);
    // A taken name moves on to the next counter value. After the 101st taken name, or on any other
    // error, the save fails with nothing created.
    if (fd < 0 && (errno != EEXIST || tries >= 100)) return os_error(errno);
  }
  // Every failure after creation removes the temporary file, so the folder keeps only the old
  // record.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  if (Result<void> w = write_all(fd, bytes); !w) return abandon(w.error());
  // The contents reach the disk before the new name does: after a crash the path holds either
  // the old record or the new one, whole.
  if (::fsync(fd) != 0) return abandon(os_error(errno));
  // A failed close counts as a failed save, and the temporary file is removed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error(err);
  }
  // The temporary file sits in target's own folder, so this rename replaces target in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error(err);
  }
  return ok();
}

}  // namespace

// Only a missing file returns with nothing set aside. A rejected or unreadable entry is moved
// aside so a later save cannot overwrite it, and its problem is reported.
LoadedSettings load_settings(const std::filesystem::path& path) {
  LoadedSettings loaded;
  {
    std::lock_guard lock(g_pending_mutex);
    // A new load decides anew, so any entry left by an earlier load is dropped first.
    g_pending_set_aside.erase(pending_key(path));
  }
  FileRead file = read_settings_bytes(path);
  if (file.kind == FileRead::kMissing) return loaded;
  if (file.kind == FileRead::kBytes) {
    Result<Settings> parsed = parse_settings(file.bytes);
    if (parsed) {
      loaded.settings = std::move(parsed).value();
      loaded.origin = SettingsOrigin::kFile;
      return loaded;
    }
    loaded.origin = SettingsOrigin::kRejected;
    loaded.problem = parsed.error().message;
  } else {
    loaded.origin = SettingsOrigin::kUnreadable;
    loaded.problem = file.problem;
  }
  // When the move fails the path becomes pending, and write_settings_file then refuses to replace
  // it until the move succeeds or the entry is gone.
  Result<std::filesystem::path> moved = set_aside(path);
  if (moved) {
    loaded.set_aside_path = std::move(moved).value();
  } else {
    std::lock_guard lock(g_pending_mutex);
    g_pending_set_aside.insert(pending_key(path));
  }
  return loaded;
}

Result<void> write_settings_file(const std::filesystem::path& path, const Settings& settings) {
  // Rejects with EILSEQ before any file is touched.
  if (!all_text_is_utf8(settings)) return os_error(EILSEQ);
  {
    // The lock stays held during set_aside, so two writers to one path cannot both move the same
    // entry.
    std::lock_guard lock(g_pending_mutex);
    auto pending = g_pending_set_aside.find(pending_key(path));
    if (pending != g_pending_set_aside.end()) {
      Result<std::filesystem::path> moved = set_aside(path);
      if (!moved) {
        // Gone meanwhile: nothing left to protect.
        struct stat st {};
        // Any other failure, or an entry that is still present, stops the write so the rejected
        // file is not overwritten.
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return moved.error();
      }
      g_pending_set_aside.erase(pending);
    }
  }
  // Folders are made only after a pending entry is out of the way.
  if (Result<void> folders = create_folders(path.parent_path()); !folders) return folders;
  Result<std::filesystem::path> target = resolve_links(path);
  if (!target) return target.error();
  // A link at path stays a link; the file it leads to is what gets replaced.
  return replace_file(*target, serialize_settings(settings));
}

// Removes only regular files with a save-temporary name whose modification time is before
// `before`, leaving newer ones. Returns how many were removed, or 0 when the folder cannot be
// opened.
std::size_t remove_interrupted_saves(const std::filesystem::path& folder,
                                     std::chrono::system_clock::time_point before) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_save_temp_name(entry->d_name)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines the entry itself, so a link with a save-temporary name fails
    // the regular-file check and is skipped.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    // Builds a system_clock time point from the seconds and nanoseconds of the modification time,
    // so it can be compared with `before`.
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed >= before) continue;
    // unlinkat removes the entry relative to the opened folder; a failed removal is not counted.
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace quillbox
