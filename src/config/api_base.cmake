# The rules for the two endpoint settings, included by CMakeLists.txt and by their test
# (api_base_test.cmake). `dev` is true only for the development build (QB_DEV_ENDPOINTS, the
# `dev` preset), which alone may use plain "http://" on a loopback host (127.0.0.1, [::1] or
# localhost).

set(_qb_loopback "(127\\.0\\.0\\.1|\\[::1\\]|localhost)(:[0-9]+)?")

# The backend origin QB_API_BASE: "https://" and a host with an optional port and no path.
function(qb_api_base_ok value dev out_var)
  if(value MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$"
     OR (dev AND value MATCHES "^http://${_qb_loopback}$"))
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The update manifest address (brand.json's downloadUrl, QB_DOWNLOAD_URL): an https:// URL on
# a host, whose path is "/latest.json", with no query. Sets `out_var` to the build's error
# text, empty when the value is good; one that does not parse as a URL at all gets the text the
# program panics with for it.
function(qb_download_url_error value dev out_var)
  set(error "")
  if(NOT value MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]+")
    set(error "valid downloadUrl in brand.json")
  elseif(NOT (value MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/"
              OR (dev AND value MATCHES "^http://${_qb_loopback}/")))
    string(CONCAT error "downloadUrl in brand.json must be an https:// address on a host (plain "
                        "http:// only on a loopback host in the dev preset); it is \"${value}\"")
  elseif(NOT value MATCHES "^[a-z]+://[^/]+/latest\\.json$")
    string(CONCAT error "downloadUrl in brand.json must have the path /latest.json and no query; "
                        "it is \"${value}\"")
  endif()
  set(${out_var} "${error}" PARENT_SCOPE)
endfunction()
