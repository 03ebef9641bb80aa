// Accessibility objects: the elements, attribute values and text markers that the
// Accessibility facility (accessibility.h) hands out and takes back.
//
// Every object is immutable and shared through `ax::Ref`, a counted reference. Holding a Ref
// is holding one reference: a Ref that the facility answers through an out parameter belongs
// to the caller, and the object goes away when the last Ref to it is reset or destroyed. A
// function that is given a `const Ref&` borrows it. `Ref::reset()` is the release; a copy is a
// retain. The simulated desktop counts the objects it made that are still alive, so a test
// can prove that a caller kept nothing it should have released.
//
// Kinds are told apart by `type_id()`; the readers below answer nothing for an object of
// another kind, so a caller checks the kind and reads in one step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillbox::platform::ax {

// The kind of an object. `none` is the answer for a null Ref.
enum class TypeId : uint32_t {
  none = 0,
  element = 1,            // an accessibility element of some application
  value = 2,              // a geometry or range value (see ValueType)
  string = 3,             // text, UTF-16
  boolean = 4,            // true or false
  number = 5,             // a number
  array = 6,              // a list of objects
  text_marker = 7,        // an opaque position in an element's text
  text_marker_range = 8,  // an opaque range of two text markers
};

class Object {
 public:
  virtual ~Object() = default;
  virtual TypeId type_id() const = 0;

  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

 protected:
  Object() = default;
};

// One counted reference to an object, or null.
using Ref = std::shared_ptr<const Object>;

// The kind of `ref`, `TypeId::none` when it is null.
inline TypeId type_id(const Ref& ref) { return ref ? ref->type_id() : TypeId::none; }

// ---------------------------------------------------------------------------------------------
// Geometry and range values. Screen coordinates are points with the origin at the top left of
// the main screen, y growing downwards.

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};
// A range of UTF-16 units of an element's text.
struct Range {
  int64_t location = 0;
  int64_t length = 0;
  bool operator==(const Range&) const = default;
};

// The numeric codes of the value kinds, as the program names them (1 point .. 4 range).
enum class ValueType : int32_t {
  illegal = 0,
  point = 1,
  size = 2,
  rect = 3,
  range = 4,
};

class Value : public Object {
 public:
  using Data = std::variant<Point, Size, Rect, Range>;
  explicit Value(Data data) : data_(data) {}
  TypeId type_id() const final { return TypeId::value; }
  ValueType value_type() const { return static_cast<ValueType>(data_.index() + 1); }
  const Data& data() const { return data_; }

 private:
  Data data_;
};

class String : public Object {
 public:
  explicit String(std::u16string text) : text_(std::move(text)) {}
  TypeId type_id() const final { return TypeId::string; }
  // The text as the element holds it: UTF-16, possibly with lone surrogates.
  const std::u16string& utf16() const { return text_; }
  // The text in UTF-8; a lone surrogate becomes U+FFFD (see utf16.h).
  std::string utf8() const;

 private:
  std::u16string text_;
};

class Boolean : public Object {
 public:
  explicit Boolean(bool value) : value_(value) {}
  TypeId type_id() const final { return TypeId::boolean; }
  bool value() const { return value_; }

 private:
  bool value_;
};

class Number : public Object {
 public:
  explicit Number(double value) : value_(value) {}
  TypeId type_id() const final { return TypeId::number; }
  double value() const { return value_; }

 private:
  double value_;
};

class Array : public Object {
 public:
  explicit Array(std::vector<Ref> items) : items_(std::move(items)) {}
  TypeId type_id() const final { return TypeId::array; }
  const std::vector<Ref>& items() const { return items_; }

 private:
  std::vector<Ref> items_;
};

// Elements and text markers are opaque: each facility makes its own kind and only that
// facility can read them. A caller keeps them and passes them back.
class Element : public Object {
 public:
  TypeId type_id() const final { return TypeId::element; }
};
class TextMarker : public Object {
 public:
  TypeId type_id() const final { return TypeId::text_marker; }
};
class TextMarkerRange : public Object {
 public:
  TypeId type_id() const final { return TypeId::text_marker_range; }
};

// ---------------------------------------------------------------------------------------------
// Readers. Each answers nothing when `ref` is null or of another kind; none takes ownership.

// The value kind of a geometry or range value; `illegal` for anything else.
ValueType value_type(const Ref& ref);
std::optional<Point> point_value(const Ref& ref);  // value kind 1
std::optional<Size> size_value(const Ref& ref);    // value kind 2
std::optional<Rect> rect_value(const Ref& ref);    // value kind 3
std::optional<Range> range_value(const Ref& ref);  // value kind 4

// The string object itself (nullptr for another kind); valid while `ref` is held.
const String* as_string(const Ref& ref);
// The text of a string object in UTF-8 (lone surrogates become U+FFFD).
std::optional<std::string> string_utf8(const Ref& ref);
// The text of a string object in UTF-16, as the element holds it.
std::optional<std::u16string> string_utf16(const Ref& ref);

std::optional<bool> boolean_value(const Ref& ref);
std::optional<double> number_value(const Ref& ref);
const Array* as_array(const Ref& ref);

}  // namespace quillbox::platform::ax
