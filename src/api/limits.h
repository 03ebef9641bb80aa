// The origin and time limits in force (API_BASE and the real limits unless a test changed them
// through api/testing.h). Internal to the backend client.
#pragma once

#include <chrono>
#include <string>

namespace quillbox::api::detail {

std::string api_base();
std::chrono::milliseconds json_time_limit();
std::chrono::milliseconds sign_out_time_limit();

}  // namespace quillbox::api::detail
