# cmake -P api_base_test.cmake: the endpoint rules of api_base.cmake on tables of values.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/api_base.cmake")

set(failures 0)
function(expect what got want value)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${what} \"${value}\": got \"${got}\", want \"${want}\"")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

# The backend origin: in every build, and plain loopback http only in the dev build.
set(api_accepted "https://api.quillbox.invalid" "https://api.example.com:8443")
set(api_dev_only "http://127.0.0.1" "http://127.0.0.1:8787" "http://[::1]:8787"
  "http://localhost:8787")
set(api_refused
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
foreach(value IN LISTS api_accepted)
  qb_api_base_ok("${value}" FALSE ok)
  expect("API_BASE" "${ok}" TRUE "${value}")
endforeach()
foreach(value IN LISTS api_dev_only)
  qb_api_base_ok("${value}" TRUE ok)
  expect("API_BASE (dev)" "${ok}" TRUE "${value}")
  qb_api_base_ok("${value}" FALSE ok)
  expect("API_BASE" "${ok}" FALSE "${value}")
endforeach()
foreach(value IN LISTS api_refused)
  qb_api_base_ok("${value}" TRUE ok)
  expect("API_BASE (dev)" "${ok}" FALSE "${value}")
endforeach()

# The manifest address: the error's beginning, or "" for a good one.
set(https_error "downloadUrl in brand.json must be an https:// address")
set(path_error "downloadUrl in brand.json must have the path /latest.json")
set(download_cases
  # value | dev | expected error (beginning)
  "https://download.quillbox.invalid/latest.json|FALSE|"
  "https://download.example.com:8443/latest.json|FALSE|"
  "http://127.0.0.1:9000/latest.json|TRUE|"
  "http://localhost/latest.json|TRUE|"
  "http://127.0.0.1:9000/latest.json|FALSE|${https_error}"
  "http://download.example.com/latest.json|TRUE|${https_error}"
  "ftp://download.example.com/latest.json|FALSE|${https_error}"
  "https://user@download.example.com/latest.json|FALSE|${https_error}"
  "https://download.example.com/desktop/latest.json|FALSE|${path_error}"
  "https://download.example.com/latest.json?v=1|FALSE|${path_error}"
  "https://download.example.com/latest.json#x|FALSE|${path_error}"
  "https://download.example.com/|FALSE|${path_error}"
  "download.example.com/latest.json|FALSE|valid downloadUrl in brand.json"
  "https:///latest.json|FALSE|valid downloadUrl in brand.json"
  "not a url|FALSE|valid downloadUrl in brand.json"
  "|FALSE|valid downloadUrl in brand.json")
foreach(entry IN LISTS download_cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 value)
  list(GET parts 1 dev)
  list(LENGTH parts n)
  set(want "")
  if(n GREATER 2)
    list(GET parts 2 want)
  endif()
  qb_download_url_error("${value}" ${dev} error)
  if(want STREQUAL "")
    expect("downloadUrl (dev ${dev})" "${error}" "" "${value}")
  else()
    string(FIND "${error}" "${want}" at)
    if(NOT at EQUAL 0)
      expect("downloadUrl (dev ${dev})" "${error}" "${want}…" "${value}")
    endif()
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} endpoint case(s) wrong")
endif()
