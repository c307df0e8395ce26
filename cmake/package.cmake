# The Debian package: vorlix_<version>_<architecture>.deb with both programs side by side in
# /usr/bin and both manual pages. The version is the project's. The programs are linked
# statically and speak to the clipboard themselves, so the package depends on nothing: no C
# library, no desktop library, and no dependency scan that could invent one.
set(VORLIX_PACKAGE_CONTACT "vorlix maintainers <vorlix@localhost>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORLIX_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy text between the standard streams and the clipboard")
# Each string is one line of the extended description, shown by dpkg as it stands.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "vorlix copies standard input into the clipboard, copies the clipboard's"
  "text to standard output, empties the clipboard, or runs the clipboard's"
  "text as a command line, so that it sits at either end of a pipe. Bytes"
  "pass unchanged, NUL bytes and CR LF included, texts up to 64 MiB are"
  "taken, and whatever stops a run, nothing is left half-done. tandrel is"
  "the helper that vorlix starts to read the clipboard.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
include(CPack)
