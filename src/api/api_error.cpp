#include "api/api_error.h"

namespace quillbox::api {

ApiError api_error(std::string_view message, std::string_view code) {
  return ApiError{std::string(message), std::string(code)};
}

ApiError offline_error() { return api_error(OFFLINE_MESSAGE, OFFLINE_CODE); }

ApiError trouble_error() { return api_error(TROUBLE_MESSAGE, TROUBLE_CODE); }

Json serialize_api_error(const ApiError& error) {
  // nlohmann::json keeps object keys sorted, so "code" is written before "message".
  return Json{{"message", error.message}, {"code", error.code}};
}

}  // namespace quillbox::api
