# Run by CPack once the files are staged: every file the package puts under
# /etc is a conffile, so that an upgrade keeps the admin's changes and only a
# purge removes it.
file(GLOB_RECURSE _etc LIST_DIRECTORIES false RELATIVE ${CPACK_TEMPORARY_DIRECTORY}
  ${CPACK_TEMPORARY_DIRECTORY}/etc/*)
if(_etc)
  list(TRANSFORM _etc PREPEND /)
  list(JOIN _etc "\n" _lines)
  file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/conffiles "${_lines}\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CPACK_TOPLEVEL_DIRECTORY}/conffiles)
endif()
