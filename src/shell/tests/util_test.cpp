// Small pure parts of the shell: paths, grants, deep-link arguments, centring, PNG decoding.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shell/backend.h"
#include "shell/deep_link.h"
#include "shell/grants.h"
#include "shell/paths.h"
#include "shell/single_instance.h"

namespace quillbox::shell {
namespace {

// ---------------------------------------------------------------------------------------------
// Configuration folder

struct ConfigDirCase {
  // Holds the value of XDG_CONFIG_HOME; nullopt means the variable is unset, which the cases treat
  // differently from an empty value only in how they print.
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // nothing: an error
};

// Each case traces the rules. An absolute, non-empty xdg wins. An unset, empty or relative xdg
// falls back to home + "/.config". A relative home, or no home with no usable xdg, is an error
// rather than a guess.
TEST(ConfigDir, FollowsTheXdgRules) {
  const ConfigDirCase cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/com.quillbox.desktop"},
      {std::nullopt, "/home/u", "/home/u/.config/com.quillbox.desktop"},
      {"", "/home/u", "/home/u/.config/com.quillbox.desktop"},
      {"relative/cfg", "/home/u", "/home/u/.config/com.quillbox.desktop"},  // not absolute
      {"/x/cfg", std::nullopt, "/x/cfg/com.quillbox.desktop"},
      {std::nullopt, "relative-home", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_config_dir("com.quillbox.desktop", c.xdg, c.home);
    // `ok()` must agree with whether an expectation exists; the message prints both inputs, with
    // "-" for an absent one, so a failing row can be found.
    ASSERT_EQ(r.ok(), c.expected.has_value()) << c.xdg.value_or("-") << " " << c.home.value_or("-");
    if (r.ok()) {
      EXPECT_EQ(r->string(), *c.expected);
    }
  }
}

// Valid xdg and home are given so the refusal can only come from the identifier: empty, a dot
// entry, or anything with a slash.
TEST(ConfigDir, IdentifierMustBeAPlainFolderName) {
  for (const char* bad : {"", ".", "..", "../etc", "a/b"}) {
    EXPECT_FALSE(resolve_config_dir(bad, "/x", "/home/u").ok()) << bad;
  }
}

// Environment changes are made here only, while no other thread of the test runs.
TEST(ConfigDir, ReadsTheEnvironment) {
  // These variables stay changed for the rest of the process, which is why the comment above
  // requires no other test thread to be running.
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-test-cfg", 1);
  EXPECT_EQ(config_dir_for("com.quillbox.desktop")->string(),
            "/tmp/xdg-test-cfg/com.quillbox.desktop");
  // XDG_CONFIG_HOME must be removed, not just emptied, so the second check reaches the HOME
  // fallback through the real environment.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/tmp/home-test", 1);
  EXPECT_EQ(config_dir_for("com.quillbox.desktop")->string(),
            "/tmp/home-test/.config/com.quillbox.desktop");
}

// ---------------------------------------------------------------------------------------------
// Private folders

struct TempDir {
  // mkdtemp rewrites the XXXXXX in `t` in place and creates the folder; the path is taken from
  // that buffer.
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qb-shell-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(PrivateDir, CreatesNarrowsAndRefuses) {
  TempDir tmp;
  const auto fresh = tmp.path / "fresh";
  // A missing folder is created with mode 0700.
  ASSERT_TRUE(ensure_private_dir(fresh));
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto loose = tmp.path / "loose";
  // mkdir's mode is narrowed by the umask, so chmod sets 0777 explicitly to give
  // ensure_private_dir loose bits to narrow.
  ASSERT_EQ(mkdir(loose.c_str(), 0777), 0);
  ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
  ASSERT_TRUE(ensure_private_dir(loose));
  ASSERT_EQ(stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto link = tmp.path / "link";
  // The link points at a private folder, yet it is still refused, so only the link itself is
  // judged.
  std::filesystem::create_directory_symlink(fresh, link);
  EXPECT_FALSE(ensure_private_dir(link).ok());  // a link could point anywhere

  const auto file = tmp.path / "file";
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_FALSE(ensure_private_dir(file).ok());

  // chown to uid 65534 needs root; otherwise the foreign-owner branch is skipped and the rest
  // still runs.
  if (getuid() == 0) {  // only root can give a folder to another user
    const auto foreign = tmp.path / "foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    auto r = ensure_private_dir(foreign);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("another user"), std::string::npos);
  }
}

// Uses lstat so a symlink never passes. The folder must be a directory with no group or other bits
// and be owned by the calling uid.
bool is_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 &&
         st.st_uid == getuid();
}

TEST(RuntimeDir, UsesAPrivateXdgRuntimeDirElseAFolderOfTheSessionUnderState) {
  TempDir tmp;
  const auto runtime = tmp.path / "runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  RuntimeEnvironment env;
  env.xdg_runtime_dir = runtime.string();
  env.home = (tmp.path / "home").string();
  const std::string app = "com.quillbox.desktop";
  EXPECT_EQ(*resolve_runtime_dir(env, app, "a.sock"), runtime / app);
  EXPECT_TRUE(is_private_folder(runtime / app));

  // Not private, missing or relative: the state folder, per session when it has an id.
  ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
  const auto state = tmp.path / "home/.local/state";
  EXPECT_EQ(*resolve_runtime_dir(env, app, "a.sock"), state / app / "runtime");
  // The session id is sanitised into one path component: each slash becomes "_", so "c2/../x"
  // gives "session-c2_.._x".
  env.session_id = "c2/../x";
  EXPECT_EQ(*resolve_runtime_dir(env, app, "a.sock"), state / app / "session-c2_.._x");
  // Without any runtime folder, session "7" still gets its own folder under state.
  env.xdg_runtime_dir.reset();
  env.session_id = "7";
  EXPECT_EQ(*resolve_runtime_dir(env, app, "a.sock"), state / app / "session-7");
  // A relative runtime folder is ignored like a missing one, and an explicit xdg_state_home
  // replaces home/.local/state.
  env.xdg_runtime_dir = "relative/run";
  env.xdg_state_home = (tmp.path / "state").string();
  EXPECT_EQ(*resolve_runtime_dir(env, app, "a.sock"), tmp.path / "state" / app / "session-7");
  EXPECT_TRUE(is_private_folder(tmp.path / "state" / app));
  EXPECT_TRUE(is_private_folder(tmp.path / "state" / app / "session-7"));
}

TEST(RuntimeDir, ARuntimeFolderTooLongForASocketFallsBackToStateThenCache) {
  TempDir tmp;
  const auto long_runtime = tmp.path / std::string(100, 'r');
  ASSERT_EQ(mkdir(long_runtime.c_str(), 0700), 0);
  RuntimeEnvironment env;
  env.xdg_runtime_dir = long_runtime.string();
  env.xdg_state_home = (tmp.path / "st").string();
  env.session_id = "4";
  const std::string app = "com.quillbox.desktop";
  const std::string sock = "com.quillbox.desktop.sock";
  // Without a socket to fit, the long folder serves (the tray image has no such limit).
  EXPECT_EQ(*resolve_runtime_dir(env, app), long_runtime / app);
  auto dir = resolve_runtime_dir(env, app, sock);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, tmp.path / "st" / app / "session-4");
  // kMaxSocketPath bounds the whole socket path, folder plus name, not the folder alone.
  EXPECT_LE((*dir / sock).native().size(), kMaxSocketPath);

  // The state home is now too long as well, so the next candidate, the cache home, is chosen; the
  // session folder is still used.
  env.xdg_state_home = (tmp.path / std::string(100, 's')).string();
  env.xdg_cache_home = (tmp.path / "c").string();
  dir = resolve_runtime_dir(env, app, sock);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, tmp.path / "c" / app / "session-4");

  // When runtime, state and cache are all too long, the result is an error whose text says "too
  // long".
  env.xdg_cache_home = (tmp.path / std::string(100, 'c')).string();
  dir = resolve_runtime_dir(env, app, sock);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().message.find("too long"), std::string::npos) << dir.error().message;
}

TEST(RuntimeDir, AFolderOfAnotherUserIsNotUsed) {
  if (getuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir tmp;
  RuntimeEnvironment env;
  env.xdg_state_home = (tmp.path / "state").string();
  env.xdg_cache_home = (tmp.path / "cache").string();
  const std::string app = "com.quillbox.desktop";
  std::filesystem::create_directories(tmp.path / "state" / app / "runtime");
  ASSERT_EQ(chown((tmp.path / "state" / app / "runtime").c_str(), 65534, 65534), 0);
  // The state candidate exists but belongs to uid 65534, so it is passed over for cache. Without a
  // session id the leaf is "runtime".
  EXPECT_EQ(*resolve_runtime_dir(env, app, "a.sock"), tmp.path / "cache" / app / "runtime");
}

TEST(SocketName, ComesFromTheIdentifier) {
  // Slashes and spaces become underscores; a bare ".." cannot serve as a name, so it becomes
  // "app.sock".
  EXPECT_EQ(socket_name_for("com.quillbox.desktop"), "com.quillbox.desktop.sock");
  EXPECT_EQ(socket_name_for("a/../b c"), "a_.._b_c.sock");
  EXPECT_EQ(socket_name_for(".."), "app.sock");
}

// ---------------------------------------------------------------------------------------------
// Grants

TEST(Grants, CommandAndWindowPatternMustBothMatch) {
  // Window patterns behave like shell globs: "?" matches one character, "[ab]" one of a set, "*"
  // any run.
  const std::vector<Grant> grants = {{"window|start_dragging", {"chat", "bub?le"}},
                                     {"event|listen", {"*"}},
                                     {"menu|new", {"[ab]*"}}};
  struct {
    const char* command;
    const char* window;
    bool granted;
  } cases[] = {
      {"window|start_dragging", "chat", true},
      {"window|start_dragging", "bubble", true},
      {"window|start_dragging", "chats", false},
      {"window|start_dragging", "xchat", false},
      {"window|Start_dragging", "chat", false},
      {"event|listen", "anything", true},
      {"event|emit", "chat", false},
      {"menu|new", "alpha", true},
      {"menu|new", "chat", false},
      {"opener|open_url", "chat", false},
  };
  // Matching is case-sensitive on the command ("Start_dragging" fails) and must cover the whole
  // window label ("chats" and "xchat" fail).
  for (const auto& c : cases) {
    EXPECT_EQ(command_granted(grants, c.command, c.window), c.granted)
        << c.command << " " << c.window;
  }
  // An empty grant list denies everything, even a command another list grants to "*".
  EXPECT_FALSE(command_granted({}, "event|listen", "chat"));
}

// ---------------------------------------------------------------------------------------------
// Deep-link arguments

TEST(DeepLinks, SchemesComeFromTheComponentSettings) {
  // Scheme names are lower-cased; a single string is accepted as one scheme. A missing section or
  // non-string entries give no schemes.
  EXPECT_EQ(
      deep_link_schemes(Json::parse(R"({"deep-link":{"desktop":{"schemes":["quillbox","QB"]}}})")),
      (std::vector<std::string>{"quillbox", "qb"}));
  EXPECT_EQ(deep_link_schemes(Json::parse(R"({"deep-link":{"desktop":{"schemes":"quillbox"}}})")),
            (std::vector<std::string>{"quillbox"}));
  EXPECT_TRUE(deep_link_schemes(Json::parse(R"({"updater":{}})")).empty());
  EXPECT_TRUE(
      deep_link_schemes(Json::parse(R"({"deep-link":{"desktop":{"schemes":[1]}}})")).empty());
}

TEST(DeepLinks, OnlyArgumentsOfTheSchemeAfterTheProgramPath) {
  // argv[0] is skipped even when it looks like a link. The scheme is compared without case and
  // must start the argument and be followed by ":". So "quillbox:" counts, while "quillboxx",
  // "xquillbox" and text before the scheme do not.
  const std::vector<std::string> schemes = {"quillbox"};
  const std::vector<std::string> argv = {"quillbox://program-path-is-skipped",
                                         "quillbox://auth?code=1",
                                         "--flag",
                                         "QuillBox://Upper",
                                         "quillboxx://other",
                                         "xquillbox://other",
                                         "see quillbox://later",
                                         "quillbox:",
                                         "https://example.com"};
  EXPECT_EQ(deep_links_in(argv, schemes),
            (std::vector<std::string>{"quillbox://auth?code=1", "QuillBox://Upper", "quillbox:"}));
  EXPECT_TRUE(deep_links_in({"prog"}, schemes).empty());
  // With no schemes configured, nothing is a link.
  EXPECT_TRUE(deep_links_in({"prog", "quillbox://x"}, {}).empty());
}

// ---------------------------------------------------------------------------------------------
// Centring

TEST(CenteredPlacement, PicksTheMonitorAndCentresOnItsWorkArea) {
  // A is 1000x800 at the origin with a 760-high work area at scale 1. B is 2000x1200 starting at
  // x=1000 at scale 2.
  const Monitor a{"A", {0, 0}, {1000, 800}, {{0, 0}, {1000, 760}}, 1.0};
  const Monitor b{"B", {1000, 0}, {2000, 1200}, {{1000, 0}, {2000, 1200}}, 2.0};
  const std::vector<Monitor> both = {a, b};
  struct {
    PhysicalPosition pos;
    size_t monitor;
  } cases[] = {
      {{10, 10}, 0},        // inside A
      {{1500, 500}, 1},     // inside B
      {{900, 0}, 1},        // centre point (1000, 50) lies on B's left edge
      {{-5000, -5000}, 0},  // on no monitor and overlapping none: the first
      {{2950, 100}, 1},     // centre beyond B's right edge, but overlapping B only
  };
  // With a 200x100 window, the monitor holding the window's centre is chosen, else the one it
  // overlaps, else the first. {900,0} has centre (1000,50) on B's edge, so edges count. {2950,100}
  // spans 2950..3150, which overlaps only B.
  for (const auto& c : cases) {
    auto p = centered_placement(both, c.pos, {200, 100});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->monitor, c.monitor) << c.pos.x << "," << c.pos.y;
  }
  auto on_a = centered_placement(both, {10, 10}, {200, 100});
  // On A: x = (1000-200)/2 = 400, y = (760-100)/2 = 330, unchanged at scale 1.
  EXPECT_EQ(on_a->position, (LogicalPosition{400, 330}));
  auto on_b = centered_placement(both, {1500, 500}, {200, 100});
  // On B, in physical pixels: x = 1000 + (2000-200)/2 = 1900 and y = (1200-100)/2 = 550. Dividing
  // by scale 2 gives the logical position (950, 275).
  EXPECT_EQ(on_b->position, (LogicalPosition{(1000 + 900) / 2.0, 550 / 2.0}));  // scale 2
  // With no monitors there is no placement at all.
  EXPECT_FALSE(centered_placement({}, {0, 0}, {1, 1}));
}

// ---------------------------------------------------------------------------------------------
// PNG

std::string encode_png(uint32_t w, uint32_t h, const std::string& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the needed size. Row stride 0 means packed
  // rows of width*4 bytes.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr), 0);
  // The second call stores the size actually written, which the string is trimmed to.
  out.resize(size);
  return out;
}

TEST(Png, DecodesToRgbaRowsTopToBottom) {
  std::string rgba;
  // Each of the six pixels gets distinct bytes, so swapped rows or channels would change the
  // comparison.
  for (int i = 0; i < 3 * 2; ++i) {
    rgba += {static_cast<char>(i * 40), static_cast<char>(255 - i), 7, static_cast<char>(i * 50)};
  }
  auto image = Image::from_png(encode_png(3, 2, rgba));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  // An exact byte match means rows come out top to bottom, as RGBA, with no padding.
  EXPECT_EQ(image->rgba, rgba);
}

TEST(Png, BadBytesAreAnError) {
  std::string good = encode_png(4, 4, std::string(4 * 4 * 4, '\x7f'));
  EXPECT_FALSE(Image::from_png("").ok());
  EXPECT_FALSE(Image::from_png("GIF89a......").ok());
  EXPECT_FALSE(Image::from_png(good.substr(0, good.size() / 2)).ok());  // truncated
  std::string corrupt = good;
  // A PNG ends with the 12-byte IEND chunk, so a byte 20 from the end falls in the chunk before
  // it. Its data no longer matches, and decoding must fail.
  corrupt[corrupt.size() - 20] ^= 0x55;  // inside the image data
  EXPECT_FALSE(Image::from_png(corrupt).ok());
}

}  // namespace
}  // namespace quillbox::shell
