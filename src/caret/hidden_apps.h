// Whether the bubble is hidden in an application: the user's list of hidden applications
// against the application's bundle identifier.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace quillbox::caret {

// One entry against bundle identifier `bundle_id`:
//   - an id ending in "*" is a prefix pattern (the id without that one final "*"): it matches
//     when the identifier, lower-cased, begins with the pattern, lower-cased, both by the full
//     Unicode lower-case mapping (so "*" alone matches every identifier, the empty one too);
//   - any other id matches an identifier of the same length in bytes that equals it when ASCII
//     letters are compared without regard to case; every other byte must be equal.
bool hidden_app_matches(std::string_view id, std::string_view bundle_id);

// The window classes (the class part of WM_CLASS, which stands for the bundle identifier on
// Linux) that the Linux builds of the application of a stored identifier call themselves, for
// the identifiers of the default list (settings/settings.h). Empty for any other identifier.
// A class ending in "*" is a prefix pattern, as an entry's id is.
std::span<const std::string_view> linux_window_classes(std::string_view id);

// True when some entry of `hidden` matches `bundle_id`, by the rule above or through the window
// classes of the entry's id (compared by the same rule), so that the stored list and its
// identifiers hide their applications on Linux too.
bool is_hidden_app(const std::vector<HiddenApp>& hidden, std::string_view bundle_id);

}  // namespace quillbox::caret
