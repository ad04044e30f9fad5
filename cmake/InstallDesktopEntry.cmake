# Run by `cmake --install`: writes the desktop entry with the installed program's absolute
# path, which is known only now (the prefix may be given at install time).
# Inputs: MIRELO_DESKTOP_ENTRY_TEMPLATE, MIRELO_BUNDLE_IDENTIFIER, MIRELO_INSTALL_BINDIR,
# MIRELO_INSTALL_DATADIR.
if(IS_ABSOLUTE "${MIRELO_INSTALL_BINDIR}")
  set(program "${MIRELO_INSTALL_BINDIR}/mirelo")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${MIRELO_INSTALL_BINDIR}/mirelo")
endif()
if(IS_ABSOLUTE "${MIRELO_INSTALL_DATADIR}")
  set(applications "${MIRELO_INSTALL_DATADIR}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${MIRELO_INSTALL_DATADIR}/applications")
endif()

# Exec: the program as one quoted argument (a percent sign doubled, as it starts a field
# code; backslash, quote, backquote and dollar escaped inside the quotes), then the string
# value's own escaping of backslashes.
set(argument "${program}")
string(REPLACE "%" "%%" argument "${argument}")
string(REPLACE "\\" "\\\\" argument "${argument}")
string(REPLACE "\"" "\\\"" argument "${argument}")
string(REPLACE "`" "\\`" argument "${argument}")
string(REPLACE "$" "\\$" argument "${argument}")
set(MIRELO_EXEC "\"${argument}\"")
string(REPLACE "\\" "\\\\" MIRELO_EXEC "${MIRELO_EXEC}")

set(entry "$ENV{DESTDIR}${applications}/${MIRELO_BUNDLE_IDENTIFIER}.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${MIRELO_DESKTOP_ENTRY_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
