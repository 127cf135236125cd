# Run at install time, when the prefix is known: writes the desktop entry that starts the installed
# program by its full path. KAVRO_TEMPLATE and KAVRO_OUTPUT name the files.
set(KAVRO_DESKTOP_TRYEXEC "${CMAKE_INSTALL_PREFIX}/bin/kavro")
# The Exec key's quoting (", `, $ and \ escaped inside double quotes, % doubled), then the escaping
# of every string value (\ doubled).
set(kavro_quoted "")
string(LENGTH "${KAVRO_DESKTOP_TRYEXEC}" kavro_length)
math(EXPR kavro_last "${kavro_length} - 1")
foreach(i RANGE ${kavro_last})
  string(SUBSTRING "${KAVRO_DESKTOP_TRYEXEC}" ${i} 1 c)
  if(c STREQUAL "\"" OR c STREQUAL "`" OR c STREQUAL "$")
    string(APPEND kavro_quoted "\\\\${c}")
  elseif(c STREQUAL "\\")
    string(APPEND kavro_quoted "\\\\\\\\")
  elseif(c STREQUAL "%")
    string(APPEND kavro_quoted "%%")
  else()
    string(APPEND kavro_quoted "${c}")
  endif()
endforeach()
set(KAVRO_DESKTOP_EXEC "\"${kavro_quoted}\"")
configure_file("${KAVRO_TEMPLATE}" "${KAVRO_OUTPUT}" @ONLY)
