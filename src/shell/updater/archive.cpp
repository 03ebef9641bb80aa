/*
 * Unpacks a gzip stream with zlib in 64 KiB pieces and passes each piece to TarReader, which joins
 * 512-byte header blocks, checks the single entry, forwards the file's bytes to an ExtractSink and
 * skips its padding. extract_executable owns the zlib stream and caps the total unpacked size at
 * the size limit plus a fixed overhead. TarReader::finish is consulted only once the gzip member
 * has ended with no input after it. check_archive takes the same path with a sink that keeps only
 * the leading bytes and the mode, then applies the ELF check to them.
 */
#include "shell/updater/archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "shell/updater/executable.h"

namespace quillbox::shell::update {

namespace {

// Tar's record size: headers, data plus its padding, and the end marker all come in multiples of
// it.
constexpr size_t kBlock = 512;
// Headers, padding and the end marker around the executable; more than this is not an archive
// of ours (it bounds what a stream of compressed zeros can make us unpack).
constexpr uint64_t kOverheadBytes = 1 << 20;

// Every archive error shares one prefix, e.g. "the update archive is truncated".
Error bad(std::string_view why) { return make_error("the update archive " + std::string(why)); }

// A NUL-terminated text field.
std::string_view field(const char* block, size_t offset, size_t length) {
  std::string_view f(block + offset, length);
  // When the field has no NUL, find gives npos and substr keeps all `length` bytes, so a name
  // filling all 100 bytes stays whole.
  return f.substr(0, f.find('\0'));
}

// An octal number field: optional leading blanks, digits, then NUL or blanks.
bool read_octal(std::string_view f, uint64_t& out) {
  // Example: "0000644\0" reads as 6*64+4*8+4 = 420; an empty or all-blank field returns false
  // because no digit was seen.
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  out = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    // Beyond this value, out * 8 would overflow 64 bits.
    if (out > (std::numeric_limits<uint64_t>::max() >> 3)) return false;
    out = out * 8 + static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  // Anything after the digits other than NUL or blank, such as an '8', fails the field.
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return false;
  }
  return any;
}

// The checksum is the sum of all 512 bytes with its own 8-byte field counted as spaces; both the
// unsigned and the signed byte sums are accepted because bytes above 127 count differently in
// each.
bool checksum_matches(const char* block) {
  uint64_t stored = 0;
  if (!read_octal(std::string_view(block + 148, 8), stored)) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    const char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

// True only when some '/'-separated step is exactly "..": "a/../b" leaves, "a..b" and "a//b" do
// not.
bool leaves_folder(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    // On the last step end is npos, and substr(start, npos) takes the rest of the path.
    std::string_view step = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (step == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// A state machine over the unpacked bytes: while remaining_ is set it forwards file data, then it
// skips padding_, otherwise it collects a header into block_. Pieces may split headers or data
// anywhere.
class TarReader {
 public:
  TarReader(uint64_t max_size, ExtractSink& sink) : max_size_(max_size), sink_(sink) {}

  Result<void> feed(std::string_view data) {
    while (!data.empty()) {
      if (remaining_ > 0) {  // the executable's bytes
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        if (Result<void> w = sink_.write(data.substr(0, n)); !w) return w;
        remaining_ -= n;
        data.remove_prefix(n);
        continue;
      }
      if (padding_ > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(padding_, data.size()));
        padding_ -= n;
        data.remove_prefix(n);
        continue;
      }
      // block_ survives between feed calls, so a header split across two zlib output pieces is
      // joined again.
      const size_t n = std::min(kBlock - block_.size(), data.size());
      block_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (block_.size() < kBlock) continue;
      Result<void> handled = header_block();
      // Cleared before the error check so the next block always starts empty.
      block_.clear();
      if (!handled) return handled;
    }
    return ok();
  }

  // Any number of zero blocks from two up is accepted, so extra zero padding at the end passes.
  Result<void> finish() const {
    if (remaining_ > 0 || padding_ > 0 || !block_.empty()) return bad("is truncated");
    if (!found_) return bad("holds no executable");
    if (zero_blocks_ < 2) return bad("has no end-of-archive marker");
    return ok();
  }

 private:
  Result<void> header_block() {
    if (std::all_of(block_.begin(), block_.end(), [](char c) { return c == '\0'; })) {
      ++zero_blocks_;
      return ok();
    }
    // Once a zero block is seen, only zero blocks may follow.
    if (zero_blocks_ > 0) return bad("has data after its end-of-archive marker");
    const char* h = block_.data();
    const std::string_view magic(h + 257, 8);
    // POSIX writes "ustar\0" and a two-byte version; GNU writes "ustar  \0" in all eight bytes.
    const bool posix = magic.substr(0, 6) == std::string_view("ustar\0", 6);
    const bool gnu = magic == std::string_view("ustar  \0", 8);
    if (!posix && !gnu) return bad("is not a tar archive");
    if (!checksum_matches(h)) return bad("has a damaged entry header");

    std::string path(field(h, 0, 100));
    if (posix) {
      // Only the POSIX format has the 155-byte prefix at 345, joined before the name with '/'.
      std::string_view prefix = field(h, 345, 155);
      if (!prefix.empty()) path = std::string(prefix) + "/" + path;
    }
    const char type = h[156];
    if (path.empty()) return bad("has an entry without a name");
    if (path[0] == '/') return bad("has an entry with an absolute path: " + path);
    if (leaves_folder(path)) return bad("has an entry that leaves its folder: " + path);
    if (type == '1' || type == '2') return bad("has a link: " + path);
    // A second entry reaches here because the first one's data and padding were consumed through
    // remaining_ and padding_.
    if (found_) return bad("holds more than the executable: " + path);
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      return bad("uses extended headers, which are not supported: " + path);
    }
    if (type == '5') return bad("has a folder: " + path);
    if (type != '0' && type != '\0') return bad("has an entry that is not a regular file: " + path);
    std::string_view name = path;
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name != kExecutableName) {
      return bad("holds " + path + ", not the program's executable " +
                 std::string(kExecutableName));
    }
    uint64_t size = 0;
    // A set high bit marks a base-256 size, which read_octal cannot parse.
    if ((static_cast<unsigned char>(h[124]) & 0x80) != 0) {
      return bad("holds an executable larger than the limit");  // base-256 sizes are huge
    }
    if (!read_octal(std::string_view(h + 124, 12), size)) return bad("has a damaged entry size");
    if (size > max_size_) return bad("holds an executable larger than the limit");
    if (size == 0) return bad("holds an empty executable");
    uint64_t mode = 0;
    if (!read_octal(std::string_view(h + 100, 8), mode)) return bad("has a damaged entry mode");
    // Only the 12 permission and special bits of the mode are passed on.
    if (Result<void> began = sink_.begin(size, static_cast<unsigned>(mode & 07777)); !began) {
      return began;
    }
    found_ = true;
    remaining_ = size;
    // Example: size 1000 leaves 1000 % 512 = 488, so 24 bytes of padding; size 1024 gives (512 -
    // 0) % 512 = 0.
    padding_ = (kBlock - size % kBlock) % kBlock;
    return ok();
  }

  const uint64_t max_size_;
  ExtractSink& sink_;
  std::string block_;
  uint64_t remaining_ = 0;
  uint64_t padding_ = 0;
  int zero_blocks_ = 0;
  bool found_ = false;
};

}  // namespace

// 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a raw or zlib stream.
Result<void> extract_executable(std::string_view archive, uint64_t max_size, ExtractSink& sink) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return make_error("zlib could not be started");
  // Ends the zlib stream on every return after a successful init.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  TarReader reader(max_size, sink);
  // Bounds the total unpacked bytes, checked before each piece reaches the reader.
  const uint64_t max_unpacked = max_size + kOverheadBytes;
  uint64_t unpacked = 0;
  std::array<unsigned char, 1 << 16> out;
  // zlib's next_in is a non-const pointer, hence the cast.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
  size_t left = archive.size();
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      // avail_in is a uInt, so an archive longer than its maximum is handed over in several
      // slices.
      zs.avail_in = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
      left -= zs.avail_in;
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = out.size() - zs.avail_out;
    unpacked += produced;
    if (unpacked > max_unpacked) return bad("unpacks to more than an executable within the limit");
    if (produced > 0) {
      Result<void> fed =
          reader.feed(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
      if (!fed) return fed;
    }
    // Decoding stops after the first gzip member; anything left over is caught below.
    if (status == Z_STREAM_END) break;
    if (status == Z_OK) continue;
    // Input is refilled before each call, so no progress means the input has run out.
    if (status == Z_BUF_ERROR) return bad("is truncated");
    return bad(std::string("is not a valid gzip stream") + (zs.msg ? ": " : "") +
               (zs.msg ? zs.msg : ""));
  }
  // Input zlib did not consume, or slices never handed over, means bytes after the member.
  if (zs.avail_in > 0 || left > 0) return bad("has data after its compressed stream");
  return reader.finish();
}

Result<void> check_archive(std::string_view archive, uint64_t max_size) {
  // Keeps only the mode and the first header bytes, so nothing is written.
  class HeadOnly : public ExtractSink {
   public:
    Result<void> begin(uint64_t, unsigned mode) override {
      head.begin(mode);
      return ok();
    }
    Result<void> write(std::string_view bytes) override {
      head.take(bytes);
      return ok();
    }
    ExecutableHead head;
  } sink;
  if (Result<void> read = extract_executable(archive, max_size, sink); !read) return read;
  return sink.head.check();
}

}  // namespace quillbox::shell::update
