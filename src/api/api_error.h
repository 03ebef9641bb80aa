// The error value of every backend operation and command, and its JSON form for the pages.
#pragma once

#include <nlohmann/json.hpp>

#include <cassert>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillbox::api {

using Json = nlohmann::json;

// `message` is a sentence for the user; `code` is the short text the pages pick their own text
// by. The program makes "offline" and "trouble" itself; every other code comes from the backend.
struct ApiError {
  std::string message;
  std::string code;
  bool operator==(const ApiError&) const = default;
};

// For test failure messages: {code, message}.
inline void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "{" << e.code << ", " << e.message << "}";
}

inline constexpr std::string_view OFFLINE_MESSAGE =
    "Quillbox can't connect right now. Check your internet connection and try again.";
inline constexpr std::string_view OFFLINE_CODE = "offline";
inline constexpr std::string_view TROUBLE_MESSAGE =
    "Quillbox is having trouble right now. Please try again in a moment.";
inline constexpr std::string_view TROUBLE_CODE = "trouble";

ApiError api_error(std::string_view message, std::string_view code);
// The backend cannot be reached (no connection, a timeout, a TLS failure, a broken request).
ApiError offline_error();
// Something went wrong that the backend did not explain.
ApiError trouble_error();

// {"code":…,"message":…}: the rejection value of a failed backend command.
Json serialize_api_error(const ApiError& error);

// A backend operation's value or its error.
template <class T>
class [[nodiscard]] ApiResult {
 public:
  ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}         // NOLINT
  ApiResult(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const ApiError& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, ApiError> v_;
};

}  // namespace quillbox::api
