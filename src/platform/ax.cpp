/*
 * Implements the typed readers over accessibility objects. Each one tells kinds apart by
 * dynamic_cast and answers nothing for a null Ref or an object of another kind. The geometry
 * readers share one template, which first checks for a Value and then for the wanted alternative
 * of its variant.
 */
#include "platform/ax.h"

#include "platform/utf16.h"

namespace quillbox::platform::ax {

std::string String::utf8() const { return utf16_to_utf8(text_); }

// A Value reports its code as variant index plus one: Point (index 0) gives 1 and Range (index 3)
// gives 4. A null Ref or a non-Value gives illegal.
ValueType value_type(const Ref& ref) {
  const auto* value = dynamic_cast<const Value*>(ref.get());
  return value ? value->value_type() : ValueType::illegal;
}

namespace {

template <class T>
std::optional<T> value_of(const Ref& ref) {
  const auto* value = dynamic_cast<const Value*>(ref.get());
  if (value == nullptr) return std::nullopt;
  // A Value holding a Size, asked for a Point, answers nothing; nothing is converted between
  // kinds.
  if (const T* data = std::get_if<T>(&value->data())) return *data;
  return std::nullopt;
}

}  // namespace

std::optional<Point> point_value(const Ref& ref) { return value_of<Point>(ref); }
std::optional<Size> size_value(const Ref& ref) { return value_of<Size>(ref); }
std::optional<Rect> rect_value(const Ref& ref) { return value_of<Rect>(ref); }
std::optional<Range> range_value(const Ref& ref) { return value_of<Range>(ref); }

// The pointer borrows from ref and is valid only while some Ref keeps the object alive.
const String* as_string(const Ref& ref) { return dynamic_cast<const String*>(ref.get()); }

// Converts from UTF-16 on every call; use string_utf16 when the exact units, lone surrogates
// included, matter.
std::optional<std::string> string_utf8(const Ref& ref) {
  if (const String* s = as_string(ref)) return s->utf8();
  return std::nullopt;
}

std::optional<std::u16string> string_utf16(const Ref& ref) {
  if (const String* s = as_string(ref)) return s->utf16();
  return std::nullopt;
}

std::optional<bool> boolean_value(const Ref& ref) {
  const auto* boolean = dynamic_cast<const Boolean*>(ref.get());
  if (boolean == nullptr) return std::nullopt;
  return boolean->value();
}

std::optional<double> number_value(const Ref& ref) {
  const auto* number = dynamic_cast<const Number*>(ref.get());
  if (number == nullptr) return std::nullopt;
  return number->value();
}

const Array* as_array(const Ref& ref) { return dynamic_cast<const Array*>(ref.get()); }

}  // namespace quillbox::platform::ax
