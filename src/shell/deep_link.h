// The deep-link component's reading of process arguments.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillbox::shell {

// The URL schemes the application claims: component_settings["deep-link"]["desktop"]
// ["schemes"], an array of texts (or one text). Lower-cased; empty when not configured.
std::vector<std::string> deep_link_schemes(const Json& component_settings);

// The arguments after the program path that are links of one of `schemes`: a URL scheme (a
// letter, then letters, digits, "+", "-" or "."), compared without regard to case as URL
// schemes are, followed by ":". In argument order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& schemes);

}  // namespace quillbox::shell
