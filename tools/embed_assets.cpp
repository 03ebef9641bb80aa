// Build-time generator of the program's embedded data, written as a C++ source file.
//
//   embed_assets assets --root DIR --function NS::NAME [--page-script FILE]... [--page PATH]...
//                       --output FILE
//     Compresses every file under DIR (recursively; a missing DIR holds nothing) with Brotli at
//     quality 11 into a table sorted by path ("/" and the path inside DIR), and each page script
//     with its SHA-256 policy hash ("'sha256-<base64>'"). Each --page names an HTML page of the
//     table whose inline-script hashes the table carries; the pages have no inline scripts, so
//     the list of each is empty. Defines `const EmbeddedAssetTable& NS::NAME()`.
//
//   embed_assets bytes --input FILE --function NS::NAME [--include HEADER] --output FILE
//     Embeds one file as it is. Defines `std::string_view NS::NAME()`.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw Failure("cannot read " + path.string());
  return buffer.str();
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);  // room for the stream of an empty file
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw Failure("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string csp_hash(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// A C++ string literal of any bytes, split over lines. Every byte that is not plain printable
// ASCII is a three-digit octal escape, which never runs into the character after it.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 96) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      line += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      line += 4;
    }
  }
  return out + "\"";
}

struct QualifiedName {
  std::string space;  // "quillbox::config"
  std::string name;   // "embedded_assets"
};

QualifiedName split_name(const std::string& qualified) {
  const std::size_t at = qualified.rfind("::");
  if (at == std::string::npos || at == 0 || at + 2 == qualified.size()) {
    throw Failure("--function needs a namespace and a name, as in quillbox::config::name");
  }
  return {qualified.substr(0, at), qualified.substr(at + 2)};
}

void write_output(const fs::path& output, const std::string& text) {
  if (output.has_parent_path()) fs::create_directories(output.parent_path());
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("cannot write " + temporary.string());
    out << text;
    if (!out.flush()) throw Failure("cannot write " + temporary.string());
  }
  fs::rename(temporary, output);
}

struct Options {
  std::string mode;
  fs::path root;
  fs::path input;
  fs::path output;
  std::string function;
  std::vector<std::string> includes;
  std::vector<fs::path> page_scripts;
  std::vector<std::string> pages;
};

Options parse_options(int argc, char** argv) {
  if (argc < 2) throw Failure("missing mode: assets or bytes");
  Options o;
  o.mode = argv[1];
  if (o.mode != "assets" && o.mode != "bytes") throw Failure("unknown mode " + o.mode);
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw Failure(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--root") {
      o.root = value;
    } else if (flag == "--input") {
      o.input = value;
    } else if (flag == "--output") {
      o.output = value;
    } else if (flag == "--function") {
      o.function = value;
    } else if (flag == "--include") {
      o.includes.push_back(value);
    } else if (flag == "--page-script") {
      o.page_scripts.emplace_back(value);
    } else if (flag == "--page") {
      o.pages.push_back(value);
    } else {
      throw Failure("unknown option " + flag);
    }
  }
  if (o.output.empty()) throw Failure("--output is missing");
  if (o.function.empty()) throw Failure("--function is missing");
  if (o.mode == "assets" && o.root.empty()) throw Failure("--root is missing");
  if (o.mode == "bytes" && o.input.empty()) throw Failure("--input is missing");
  return o;
}

// Every file under `root` by its table path, sorted by bytes.
std::map<std::string, fs::path> collect_files(const fs::path& root) {
  std::map<std::string, fs::path> files;
  std::error_code ec;
  if (!fs::exists(root, ec)) return files;
  if (!fs::is_directory(root, ec)) throw Failure(root.string() + " is not a folder");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    const std::string path = "/" + fs::relative(it->path(), root).generic_string();
    files.emplace(path, it->path());
  }
  return files;
}

std::string header(const Options& o, std::string_view from) {
  std::string text =
      "// Generated by tools/embed_assets from " + std::string(from) + ". Do not edit.\n";
  for (const std::string& include : o.includes) text += "#include \"" + include + "\"\n";
  return text;
}

std::string generate_assets(const Options& o) {
  const QualifiedName fn = split_name(o.function);
  std::string text = header(o, o.root.filename().string() + "/");
  text += "#include \"config/embedded_assets.h\"\n\n";
  text += "namespace " + fn.space + " {\n\nnamespace {\n\n";
  text += "using quillbox::config::EmbeddedAsset;\n";
  text += "using quillbox::config::EmbeddedAssetTable;\n";
  text += "using quillbox::config::EmbeddedPageScript;\n";
  text += "using quillbox::config::InlineScriptHashes;\n\n";

  const auto files = collect_files(o.root);
  std::string entries;
  std::size_t n = 0;
  for (const auto& [path, file] : files) {
    const std::string data = read_file(file);
    const std::string id = "kAsset" + std::to_string(n++);
    text += "constexpr char " + id + "[] =\n    " + literal(brotli(data)) + ";\n";
    entries += "    {" + literal(path) + ", {" + id + ", sizeof(" + id + ") - 1}, " +
               std::to_string(data.size()) + "},\n";
  }
  if (!files.empty()) text += "\nconstexpr EmbeddedAsset kEntries[] = {\n" + entries + "};\n";

  std::string scripts;
  n = 0;
  for (const fs::path& file : o.page_scripts) {
    const std::string data = read_file(file);
    const std::string id = "kScript" + std::to_string(n++);
    text += "constexpr char " + id + "[] =\n    " + literal(brotli(data)) + ";\n";
    scripts += "    {" + literal(file.filename().string()) + ", {" + id + ", sizeof(" + id +
               ") - 1}, " + std::to_string(data.size()) + ", " + literal(csp_hash(data)) + "},\n";
  }
  if (!o.page_scripts.empty()) {
    text += "\nconstexpr EmbeddedPageScript kPageScripts[] = {\n" + scripts + "};\n";
  }

  std::vector<std::string> pages = o.pages;
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  if (!pages.empty()) {
    text += "\nconstexpr InlineScriptHashes kInlineScriptHashes[] = {\n";
    for (const std::string& page : pages) text += "    {" + literal(page) + ", {}},\n";
    text += "};\n";
  }

  text += "\n}  // namespace\n\n";
  text += "const EmbeddedAssetTable& " + fn.name + "() {\n";
  text += "  static constexpr EmbeddedAssetTable table{\n";
  text += files.empty() ? "      std::span<const EmbeddedAsset>(),\n" : "      kEntries,\n";
  text += o.page_scripts.empty() ? "      std::span<const EmbeddedPageScript>(),\n"
                                 : "      kPageScripts,\n";
  text += pages.empty() ? "      std::span<const InlineScriptHashes>()};\n"
                        : "      kInlineScriptHashes};\n";
  text += "  return table;\n}\n\n}  // namespace " + fn.space + "\n";
  return text;
}

std::string generate_bytes(const Options& o) {
  const QualifiedName fn = split_name(o.function);
  const std::string data = read_file(o.input);
  std::string text = header(o, o.input.filename().string());
  text += "#include <string_view>\n\n";
  text += "namespace " + fn.space + " {\n\nnamespace {\n\n";
  text += "constexpr char kBytes[] =\n    " + literal(data) + ";\n\n}  // namespace\n\n";
  text += "std::string_view " + fn.name + "() { return {kBytes, sizeof(kBytes) - 1}; }\n\n";
  text += "}  // namespace " + fn.space + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (sodium_init() < 0) throw Failure("libsodium could not start");
    const Options o = parse_options(argc, argv);
    write_output(o.output, o.mode == "assets" ? generate_assets(o) : generate_bytes(o));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
