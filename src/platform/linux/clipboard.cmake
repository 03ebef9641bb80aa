# The clipboard of the Linux desktop through GTK: its own library, so that the other Linux
# adapters (and their tests) do not need GTK. Included from src/platform/CMakeLists.txt.
pkg_check_modules(QB_PLATFORM_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_library(qb_platform_linux_gtk STATIC "${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp")
target_link_libraries(qb_platform_linux_gtk PUBLIC qb_platform PRIVATE PkgConfig::QB_PLATFORM_GTK)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # Each test runs on a private X server, through the display launcher (the target's launcher).
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QB_DISPLAY_LAUNCHER}")
  qb_test(platform_clipboard_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/clipboard_test.cpp"
    LIBS qb_platform_linux_gtk PkgConfig::QB_PLATFORM_GTK LABELS gui TIMEOUT 120
    RESOURCE_LOCK display)
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
endif()
