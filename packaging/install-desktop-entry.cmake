# Writes the desktop entry into the install, its Exec line naming the installed program.
# Run by `cmake --install` with QB_DESKTOP_ENTRY, QB_INSTALL_BINDIR and QB_INSTALL_DATADIR set.
set(_program "${CMAKE_INSTALL_PREFIX}/${QB_INSTALL_BINDIR}/quillbox")
# Inside the quotes of an Exec value these four would need escapes of their own.
string(REGEX MATCH "[\"`$\\\\]" _unquotable "${_program}")
if(_unquotable)
  message(FATAL_ERROR "the program's path ${_program} holds '${_unquotable}', which a desktop "
                      "entry's Exec line cannot hold; install to another prefix")
endif()
# A path with a reserved character (a space, say) is quoted; a plain one is not, since some
# launchers (xdg-open without a desktop environment) take the quotes for part of the name.
string(REGEX MATCH "[ \t'><~|&;*?#()]" _reserved "${_program}")
if(_reserved)
  set(_exec "\"${_program}\"")
else()
  set(_exec "${_program}")
endif()
file(READ "${QB_DESKTOP_ENTRY}" _entry)
string(REPLACE "Exec=quillbox %u" "Exec=${_exec} %u" _entry "${_entry}")
set(_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QB_INSTALL_DATADIR}/applications/quillbox.desktop")
message(STATUS "Installing: ${_file}")
file(WRITE "${_file}" "${_entry}")
