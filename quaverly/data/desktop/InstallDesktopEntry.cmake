# Run at install time: writes the desktop entry with the installed program's
# full path (the prefix may be given only to `cmake --install`) and installs
# it. In: QV_DESKTOP_IN, QV_DESKTOP_OUT, QV_BINDIR, QV_APPLICATIONSDIR.
set(exec "${CMAKE_INSTALL_PREFIX}/${QV_BINDIR}/quaverly")
if(IS_ABSOLUTE "${QV_BINDIR}")
  set(exec "${QV_BINDIR}/quaverly")
endif()
# A path with a character the Exec key reserves is quoted; inside the quotes
# '"', '`', '$' and '\' are escaped, then every '\' doubled as in any string
# value, and '%' is written twice.
if(exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" QV_EXEC "${exec}")
configure_file("${QV_DESKTOP_IN}" "${QV_DESKTOP_OUT}" @ONLY)
file(INSTALL "${QV_DESKTOP_OUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${QV_APPLICATIONSDIR}")
