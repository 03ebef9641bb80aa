# cmake -P api_base_test.cmake: the QB_API_BASE rule of api_base.cmake on a table of values.
include("${CMAKE_CURRENT_LIST_DIR}/api_base.cmake")

set(accepted
  "https://api.quillbox.invalid"
  "https://api.example.com:8443"
  "http://127.0.0.1"
  "http://127.0.0.1:8787"
  "http://[::1]:8787"
  "http://localhost:8787")
set(refused
  "http://api.example.com"
  "http://127.0.0.2:8787"
  "http://localhost.example.com"
  "http://127.0.0.1.example.com"
  "http://[::2]:8787"
  "http://127.0.0.1:8787/"
  "http://127.0.0.1:8787/v1"
  "http://127.0.0.1:port"
  "http://user@127.0.0.1"
  "https://api.example.com/"
  "ftp://127.0.0.1"
  "127.0.0.1:8787"
  "")

set(failures 0)
foreach(value IN LISTS accepted)
  qb_api_base_ok("${value}" ok)
  if(NOT ok)
    message(SEND_ERROR "refused, should be accepted: \"${value}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(value IN LISTS refused)
  qb_api_base_ok("${value}" ok)
  if(ok)
    message(SEND_ERROR "accepted, should be refused: \"${value}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} QB_API_BASE case(s) wrong")
endif()
