/*
 * Checks the generated asset tables against the folders they were built from: a sample table, an
 * empty one and the program's table from ui/. The shared helper compares a table's set of paths
 * with the files on disk, checks strictly ascending order and checks that each entry decompresses
 * to the file's bytes. The other tests probe lookups of absent paths, page-script hashes
 * recomputed with libsodium, and brotli_decompress on wrongly sized, truncated and altered
 * streams.
 */
#include "config/embedded_assets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace quillbox::config {
namespace testing {
// The tests below expect the first table to mirror QB_SAMPLE_DIR and the second to be empty.
const EmbeddedAssetTable& sample_assets();
const EmbeddedAssetTable& missing_folder_assets();
}  // namespace testing

namespace {

namespace fs = std::filesystem;

// Reads in binary so that bytes compare exactly; a file that cannot be opened reads as an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Gives a script's SHA-256 in the policy source form the table stores in csp_hash: the digest in
// padded standard base64, wrapped as 'sha256-…' with the single quotes.
std::string sha256_source(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Every file under `root` by its table path.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> paths;
  // A missing folder gives an empty set, so the helper can also check an empty table.
  if (!fs::is_directory(root)) return paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Table paths are relative to root, use forward slashes and start with '/', so root/sub
      // dir/x.txt becomes "/sub dir/x.txt".
      paths.insert("/" + fs::relative(entry.path(), root).generic_string());
    }
  }
  return paths;
}

// The table holds exactly the files under `root`, each decompressing to the bytes on disk, in
// strictly ascending path order.
void expect_mirrors_folder(const EmbeddedAssetTable& table, const fs::path& root) {
  const std::set<std::string> on_disk = files_under(root);
  std::set<std::string> in_table;
  for (const EmbeddedAsset& entry : table.entries()) in_table.emplace(entry.path);
  EXPECT_EQ(in_table, on_disk);
  EXPECT_EQ(table.size(), on_disk.size());
  // !(a < b) flags the first neighbouring pair that is equal or descending, so reaching the end
  // proves the strictly ascending order that find's binary search needs.
  EXPECT_TRUE(std::adjacent_find(table.entries().begin(), table.entries().end(),
                                 [](const EmbeddedAsset& a, const EmbeddedAsset& b) {
                                   return !(a.path < b.path);
                                 }) == table.entries().end())
      << "entries are not in strictly ascending order";
  for (const std::string& path : on_disk) {
    const EmbeddedAsset* entry = table.find(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->path, path);
    const auto bytes = table.get(path);
    ASSERT_TRUE(bytes.has_value()) << path;
    // substr(1) drops the leading '/', because joining an absolute path with / would replace root
    // instead of going below it.
    EXPECT_EQ(*bytes, read_file(root / path.substr(1))) << path;
  }
}

TEST(EmbeddedAssets, SampleTableMirrorsItsFolder) {
  const EmbeddedAssetTable& table = testing::sample_assets();
  expect_mirrors_folder(table, QB_SAMPLE_DIR);
  // Nested folders, a blank and non-ASCII bytes in a path, a hidden file, an empty file and
  // binary bytes all survive.
  EXPECT_EQ(table.get("/empty.txt"), std::string());
  EXPECT_NE(table.find("/.hidden"), nullptr);
  EXPECT_EQ(table.get("/sub dir/deeper/bytes.bin")->size(), 768u);
  EXPECT_EQ(table.get("/sub dir/caf\xc3\xa9.txt"), "caf\xc3\xa9 \"quoted\" \\ back?slash\n");
  EXPECT_EQ(table.size(), 10u);
}

TEST(EmbeddedAssets, AbsentPathsFindNothing) {
  const EmbeddedAssetTable& table = testing::sample_assets();
  for (const char* path :
       {"", "/", "/index.html", "a.html", "/A.html", "/a.html/", "/a.htm", "/a.html\n", "/locales",
        "/locales/", "/locales/fr.json", "/sub dir/cafe.txt", "//a.html", "/./a.html", "/zzz"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
    EXPECT_EQ(table.get(path), std::nullopt) << path;
  }
}

TEST(EmbeddedAssets, MissingFolderGivesAnEmptyTable) {
  const EmbeddedAssetTable& table = testing::missing_folder_assets();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find("/a.html"), nullptr);
  EXPECT_EQ(table.get("/"), std::nullopt);
  EXPECT_TRUE(table.page_scripts().empty());
  EXPECT_TRUE(table.inline_script_hashes().empty());
}

TEST(EmbeddedAssets, PageScriptsCarryTheirPolicyHashes) {
  const EmbeddedAssetTable& table = testing::sample_assets();
  ASSERT_EQ(table.page_scripts().size(), 2u);
  const char* names[] = {"first.js", "second.js"};
  for (std::size_t i = 0; i < 2; ++i) {
    const EmbeddedPageScript& script = table.page_scripts()[i];
    const std::string on_disk = read_file(fs::path(QB_SAMPLE_DIR) / "page" / names[i]);
    EXPECT_EQ(script.name, names[i]);
    // value_or gives text that no file holds, so a corrupt stream fails the comparison instead of
    // stopping the test.
    EXPECT_EQ(brotli_decompress(script.brotli, script.size).value_or("<corrupt>"), on_disk);
    EXPECT_EQ(script.csp_hash, sha256_source(on_disk));
  }
  EXPECT_EQ(table.page_script_hashes(),
            (std::vector<std::string>{std::string(table.page_scripts()[0].csp_hash),
                                      std::string(table.page_scripts()[1].csp_hash)}));
  ASSERT_EQ(table.inline_script_hashes().size(), 2u);
  EXPECT_EQ(table.inline_script_hashes()[0].page, "/a.html");
  EXPECT_EQ(table.inline_script_hashes()[1].page, "/b.html");
  EXPECT_TRUE(table.inline_script_hashes()[0].hashes.empty());
}

TEST(EmbeddedAssets, DecompressionChecksTheStream) {
  const EmbeddedAsset* entry = testing::sample_assets().find("/sub dir/deeper/bytes.bin");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(brotli_decompress(entry->brotli, entry->size).ok());
  // size − 1 leaves room for exactly the real bytes, so decoding succeeds and the length check
  // rejects it; size + 1 decodes one byte short of the recorded size.
  EXPECT_FALSE(brotli_decompress(entry->brotli, entry->size - 1).ok());
  EXPECT_FALSE(brotli_decompress(entry->brotli, entry->size + 1).ok());
  EXPECT_FALSE(
      brotli_decompress(entry->brotli.substr(0, entry->brotli.size() / 2), entry->size).ok());
  std::string flipped(entry->brotli);
  // Changing four bits of the first byte must make decoding fail rather than give other bytes of
  // the right length.
  flipped[0] = static_cast<char>(flipped[0] ^ 0x5a);
  EXPECT_FALSE(brotli_decompress(flipped, entry->size).ok());
  // An empty input is not a complete Brotli stream, so even an expected size of zero fails.
  EXPECT_FALSE(brotli_decompress("", 0).ok());
}

// The program's own table, from ui/.
TEST(ProgramAssets, MirrorsTheUiFolder) {
  const EmbeddedAssetTable& table = embedded_assets();
  expect_mirrors_folder(table, QB_UI_DIR);
  EXPECT_EQ(table.find("/"), nullptr);
  EXPECT_EQ(table.find("/index.html"), nullptr);
  ASSERT_EQ(table.inline_script_hashes().size(), 2u);
  EXPECT_EQ(table.inline_script_hashes()[0].page, "/bubble.html");
  EXPECT_EQ(table.inline_script_hashes()[1].page, "/chat.html");
  EXPECT_TRUE(table.inline_script_hashes()[0].hashes.empty());
  EXPECT_TRUE(table.inline_script_hashes()[1].hashes.empty());
}

TEST(ProgramAssets, HoldsThePagesScriptsStylesAndFiftyLocales) {
  std::set<std::string> expected{"/bubble.html", "/chat.html", "/bubble.js", "/chat.js",
                                 "/theme.js",    "/i18n.js",   "/chat.css",  "/modernist.css"};
  for (const char* lang :
       {"af",    "ar",    "bg", "ca",     "cs", "da", "de",    "de-CH", "el",      "en",
        "en-AU", "en-GB", "es", "es-419", "et", "eu", "fi",    "fr",    "fr-CA",   "gl",
        "he",    "hr",    "hu", "id",     "is", "it", "ja",    "ko",    "lb",      "lt",
        "lv",    "ms",    "mt", "nb",     "nl", "pl", "pt-BR", "pt-PT", "ro",      "ru",
        "sk",    "sl",    "sr", "sv",     "th", "tr", "uk",    "vi",    "zh-Hans", "zh-Hant"}) {
    expected.insert(std::string("/locales/") + lang + ".json");
  }
  // 50 locale files plus the 8 pages, scripts and styles; a duplicate in the list would lower the
  // count here before the comparison.
  ASSERT_EQ(expected.size(), 58u);
  std::set<std::string> held;
  for (const EmbeddedAsset& entry : embedded_assets().entries()) held.emplace(entry.path);
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  // Both std::set ranges are sorted, as set_difference requires; the two differences name the
  // files missing from ui/ and the files that ui/ holds beyond the list.
  std::set_difference(expected.begin(), expected.end(), held.begin(), held.end(),
                      std::back_inserter(missing));
  std::set_difference(held.begin(), held.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::string missing_text;
  for (const std::string& p : missing) missing_text += " " + p;
  std::string extra_text;
  for (const std::string& p : extra) extra_text += " " + p;
  EXPECT_TRUE(missing.empty()) << missing.size() << " files missing from ui/:" << missing_text;
  EXPECT_TRUE(extra.empty()) << extra.size() << " unexpected files in ui/:" << extra_text;
}

TEST(ProgramAssets, EmbedsTheShellPageScript) {
  const EmbeddedAssetTable& table = embedded_assets();
  // Without the shell's script on disk the table must hold no page script, and the test still
  // fails so the gap is reported; FAIL returns, so the checks below run only when the file exists.
  if (!fs::exists(QB_SHELL_PAGE_SCRIPT)) {
    EXPECT_TRUE(table.page_scripts().empty());
    FAIL() << QB_SHELL_PAGE_SCRIPT
           << " does not exist yet, so no page script is embedded: pages would get no "
              "window.Shell";
  }
  // Exactly one page script is expected, so a build that ran before shell.js existed shows up
  // here.
  ASSERT_EQ(table.page_scripts().size(), 1u)
      << "shell.js exists but is not embedded: re-run the build";
  const EmbeddedPageScript& script = table.page_scripts()[0];
  const std::string on_disk = read_file(QB_SHELL_PAGE_SCRIPT);
  EXPECT_EQ(script.name, "shell.js");
  EXPECT_EQ(brotli_decompress(script.brotli, script.size).value_or("<corrupt>"), on_disk);
  EXPECT_EQ(script.csp_hash, sha256_source(on_disk));
}

}  // namespace
}  // namespace quillbox::config
