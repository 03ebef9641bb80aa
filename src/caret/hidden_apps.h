// Whether the bubble is hidden in an application: the user's list of hidden applications
// against the application's bundle identifier.
#pragma once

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

// True when some entry of `hidden` matches `bundle_id`.
bool is_hidden_app(const std::vector<HiddenApp>& hidden, std::string_view bundle_id);

}  // namespace quillbox::caret
