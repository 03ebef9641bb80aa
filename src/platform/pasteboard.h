// The general pasteboard (the clipboard): its plain-text string, clearing it, writing a
// string to it.
//
// On the Mac this is the general pasteboard. Here it is sim::Desktop in tests; on Linux, GTK's
// CLIPBOARD selection when the program runs the desktop backend (linux/clipboard.h); without
// it `general_pasteboard` answers null.
//
// Threads: every member may be called from any thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillbox::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The plain-text string on the pasteboard (UTF-8); none when it holds no text (empty, or only
  // other kinds of content such as images or files) or when it cannot be read.
  virtual std::optional<std::string> read_text() = 0;
  // Removes everything the pasteboard holds, of every kind.
  virtual void clear_contents() = 0;
  // Replaces everything the pasteboard holds with `text` as its plain-text string. On failure
  // the error says why and the pasteboard is as it was.
  virtual Result<void> write_text(std::string_view text) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The general pasteboard, or null when it is not available.
  virtual std::shared_ptr<Pasteboard> general_pasteboard() = 0;
};

}  // namespace quillbox::platform
