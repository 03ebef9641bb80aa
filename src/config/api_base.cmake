# The rule for the backend origin QB_API_BASE: "https://" and a host with an optional port and
# no path; plain "http://" only for a loopback host (127.0.0.1, [::1] or localhost), which the
# `dev` preset uses for the development backend. Included by CMakeLists.txt and by the check's
# test (api_base_test.cmake).
function(qb_api_base_ok value out_var)
  if(value MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$"
     OR value MATCHES "^http://(127\\.0\\.0\\.1|\\[::1\\]|localhost)(:[0-9]+)?$")
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()
