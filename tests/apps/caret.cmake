# The bubble at the caret in each application, measured against the screen: the real program's
# test build (tests/e2e), so only with the desktop backend.
if(NOT QB_SHELL_BACKEND STREQUAL "gtk")
  return()
endif()
add_library(qb_caret_drawn_line STATIC "${CMAKE_CURRENT_LIST_DIR}/caret_drawn_line.cpp")
target_include_directories(qb_caret_drawn_line PUBLIC "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(qb_caret_drawn_line PUBLIC qb_flags qb_e2e_harness)

# Display-free: the line found in grabs made in the test.
qb_test(caret_drawn_line_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/caret_drawn_line_test.cpp"
  LIBS qb_caret_drawn_line LABELS apps)

set(CMAKE_CROSSCOMPILING_EMULATOR "${QB_DISPLAY_LAUNCHER}")
qb_test(caret_apps_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/caret_apps_test.cpp"
  LIBS qb_caret_drawn_line qb_e2e_harness qb_e2e_isolation qb_test_window_manager qb_test_child
  qb_platform_linux_atspi
  LABELS gui apps TIMEOUT 240 WHOLE_TIMEOUT 900
  RESOURCE_LOCK display)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
# The other application of a window switch: the GTK application of the desktop adapter tests.
add_dependencies(caret_apps_test qb_desktop_test_app)
target_compile_definitions(caret_apps_test PRIVATE
  QB_APPS_OTHER_WINDOW="$<TARGET_FILE:qb_desktop_test_app>"
  QB_APPS_SHOTS="${CMAKE_CURRENT_BINARY_DIR}/apps-shots")
