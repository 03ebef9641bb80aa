// Reading JSON that comes from outside the program (backend replies, page messages): a parse
// that bounds how deeply arrays and objects may nest, and that can tell which object members
// occurred more than once.
//
// The library's own parse builds any depth without trouble, but copying, comparing or writing
// the value again recurses once per level, so a reply nested a few hundred thousand levels
// deep would overflow the stack later on. Text nested deeper than the bound is not accepted:
// the caller treats it like text that is not JSON.
//
// Where an object holds a member name twice, the value is built as the library builds it (the
// last one wins); `duplicates` then receives a JSON pointer (RFC 6901) to every repeated
// member, in the order they were met, so that a reader that must refuse duplicates can.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox {

// No reply or message of the program comes near this: the deepest real one nests six levels.
inline constexpr size_t kMaxJsonDepth = 128;

namespace json_read_detail {

using Json = nlohmann::json;

inline void append_pointer_segment(std::string& out, std::string_view segment) {
  out.push_back('/');
  for (char c : segment) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out.push_back(c);
  }
}

// Builds the value as the parse goes, with the same results as the library's own parse.
class BoundedReader {
 public:
  BoundedReader(size_t max_depth, std::vector<std::string>* duplicates)
      : max_depth_(max_depth), duplicates_(duplicates) {}

  Json take() { return std::move(root_); }

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    if (duplicates_ && !frame.names.insert(name).second) {
      std::string pointer = path_to(frames_.size());
      append_pointer_segment(pointer, name);
      duplicates_->push_back(std::move(pointer));
    }
    frame.key = std::move(name);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    Json* value = nullptr;
    std::string key;              // objects: the name of the member being read
    size_t next_index = 0;        // arrays: the index of the element being read
    std::set<std::string> names;  // objects, when duplicates are wanted
    std::string segment;          // this container's segment in its parent's pointer
  };

  // The pointer of the container frames_[depth - 1] (the root's segment is empty).
  std::string path_to(size_t depth) const {
    std::string pointer;
    for (size_t i = 0; i < depth; ++i) pointer += frames_[i].segment;
    return pointer;
  }

  // Where the next value goes; its pointer segment in `segment` when duplicates are wanted.
  Json* place(Json value, std::string* segment) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& parent = frames_.back();
    if (parent.value->is_array()) {
      if (segment && duplicates_) {
        segment->clear();
        append_pointer_segment(*segment, std::to_string(parent.next_index));
      }
      ++parent.next_index;
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    if (segment && duplicates_) {
      segment->clear();
      append_pointer_segment(*segment, parent.key);
    }
    Json& slot = (*parent.value)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  bool add(Json value) {
    place(std::move(value), nullptr);
    return true;
  }

  bool open(Json container) {
    if (frames_.size() >= max_depth_) return false;
    std::string segment;
    Json* at = place(std::move(container), &segment);
    Frame frame;
    frame.value = at;
    frame.segment = std::move(segment);
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  const size_t max_depth_;
  std::vector<std::string>* duplicates_;
  Json root_;
  std::vector<Frame> frames_;
};

}  // namespace json_read_detail

// The value of `text`, or nothing when it is not JSON or nests containers deeper than
// `max_depth` (a top-level array or object is depth 1). See the file comment for duplicates.
// A byte-order mark is not JSON (RFC 8259 leaves it to the reader; the library would skip one
// at the start): text that begins with one is refused like any other stray character.
inline std::optional<nlohmann::json> read_json(std::string_view text,
                                               size_t max_depth = kMaxJsonDepth,
                                               std::vector<std::string>* duplicates = nullptr) {
  if (duplicates) duplicates->clear();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  json_read_detail::BoundedReader reader(max_depth, duplicates);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
    if (duplicates) duplicates->clear();
    return std::nullopt;
  }
  return reader.take();
}

// The pointers of `pointers` that lie inside the member or element `prefix` ("/args"), made
// relative to it ("/args/messages/0/role" → "/messages/0/role").
inline std::vector<std::string> pointers_under(const std::vector<std::string>& pointers,
                                               std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& pointer : pointers) {
    if (pointer.size() > prefix.size() && pointer.compare(0, prefix.size(), prefix) == 0 &&
        pointer[prefix.size()] == '/') {
      out.push_back(pointer.substr(prefix.size()));
    }
  }
  return out;
}

// How deeply the containers of `value` nest (0 for a scalar), found without recursion.
inline size_t json_depth(const nlohmann::json& value) {
  struct Item {
    const nlohmann::json* value;
    size_t depth;
  };
  size_t deepest = 0;
  std::vector<Item> stack{{&value, 0}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (!item.value->is_structured()) continue;
    const size_t depth = item.depth + 1;
    if (depth > deepest) deepest = depth;
    for (const auto& child : *item.value) stack.push_back({&child, depth});
  }
  return deepest;
}

}  // namespace quillbox
