// The opener component on Linux: xdg-open, started without a shell.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace quillbox::shell {

class SpawnOpener : public Opener {
 public:
  explicit SpawnOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  // Starts `<program> <url>` with posix_spawnp: the URL is the one argument, untouched, and no
  // shell reads it. The child is reaped by a small thread of its own (no zombie) and nobody
  // waits for it. An error when the program cannot be started, or when the text could not be
  // passed as a URL (empty, holding a NUL byte, or starting with "-", which the program would
  // read as an option).
  Result<void> open_url(const std::string& url) override;

 private:
  std::string program_;
};

// True when a page may ask the opener to open `url` by itself (a clicked link for a new window):
// it parses as an absolute URL and its scheme is http, https, mailto or tel.
bool is_openable_link(std::string_view url);

// The opener of an application built without the opener component.
class MissingOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url) override;
};

}  // namespace quillbox::shell
