# Writes the desktop entry into the install, its Exec line naming the installed program.
# Run by `cmake --install` with QB_DESKTOP_ENTRY, QB_INSTALL_BINDIR and QB_INSTALL_DATADIR set.
set(_program "${CMAKE_INSTALL_PREFIX}/${QB_INSTALL_BINDIR}/quillbox")
# Inside the quotes of an Exec value these four would need escapes of their own.
string(REGEX MATCH "[\"`$\\\\]" _unquotable "${_program}")
if(_unquotable)
  message(FATAL_ERROR "the program's path ${_program} holds '${_unquotable}', which a desktop "
                      "entry's Exec line cannot hold; install to another prefix")
endif()
file(READ "${QB_DESKTOP_ENTRY}" _entry)
string(REPLACE "Exec=quillbox %u" "Exec=\"${_program}\" %u" _entry "${_entry}")
set(_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QB_INSTALL_DATADIR}/applications/quillbox.desktop")
message(STATUS "Installing: ${_file}")
file(WRITE "${_file}" "${_entry}")
