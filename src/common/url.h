// URL validity as the WHATWG URL Standard's basic URL parser decides it, and the deep-link
// payload that carries such URLs.
//
// Only success or failure is computed; the parsed record is not built. Everything the parser
// percent-encodes (user info, paths, queries, fragments, opaque paths and opaque hosts) is
// accepted as the Standard accepts it.
//
// Domain hosts: an ASCII host whose labels do not start with "xn--" is lowercased, as the
// Standard's domain to ASCII does for such hosts. Any other host (non-ASCII, or with an "xn--"
// label) goes through ICU's UTS #46 ToASCII, non-transitional, with CheckBidi and
// CheckJoiners, without STD3 rules; the hyphen and DNS length findings are ignored, as
// CheckHyphens and VerifyDnsLength are off. The mapping data are those of the installed ICU
// (ICU 72: Unicode 15.0), which can differ from the newest UTS #46 for code points whose IDNA
// status changed since.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillbox {

// True when `input` (UTF-8) parses as a URL with no base URL. Input that is not valid UTF-8 is
// not a string the Standard parses and gives false.
bool is_absolute_url(std::string_view input);

// Reads a deep-link event payload: a JSON array (RFC 8259) whose elements are strings, each a
// valid absolute URL, with nothing but white space after the array. On success `urls` (when
// not null) receives the strings; on failure it is left as it was.
bool read_deep_link_payload(std::string_view json, std::vector<std::string>* urls);

}  // namespace quillbox
