# The Debian package: vorlix_<version>_<architecture>.deb with both programs side by side in
# /usr/bin, both manual pages, the shell completions, and the copyright file and changelog that
# Debian asks of every package. The version is the project's. The programs are linked
# statically and speak to the clipboard themselves, so the package depends on nothing: no C
# library, no desktop library, and no dependency scan that could invent one.
#
# Beside it, the source release vorlix-<version>.tar.gz: the source tree as it stands, without
# build trees or version control, from which the README's commands work as they do in a clone.
include(GNUInstallDirs)

# The project has no maintainer address of its own to put here: whoever packages it names
# themselves at configure time. The default is a placeholder that lintian rejects
# (bogus-mail-host) on purpose, so that a package made without a contact never looks finished.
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
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

# The copyright file in Debian's machine-readable format, its licence text taken from LICENSE
# so that the two cannot differ: each line indented by one space, an empty line as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NEWS.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE vorlix_license_lines)
list(POP_FRONT vorlix_license_lines) # "MIT License": the License field names it as Debian does.
list(POP_FRONT vorlix_license_lines)
set(vorlix_license "")
foreach(line IN LISTS vorlix_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(vorlix_copyright_holder "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(line STREQUAL "")
    string(APPEND vorlix_license " .\n")
  else()
    string(APPEND vorlix_license " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^( \\.\n)+" "" vorlix_license "${vorlix_license}")
file(WRITE ${PROJECT_BINARY_DIR}/package/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: vorlix\n"
  "\n"
  "Files: *\n"
  "Copyright: ${vorlix_copyright_holder}\n"
  "License: Expat\n"
  "\n"
  "License: Expat\n"
  "${vorlix_license}")

# The changelog, made from NEWS.md in Debian's format: a "## <version> (<yyyy-mm-dd>)" heading
# opens an entry, "- " opens an item and an indented line continues it. The entry is signed by
# the package's contact, as its maker. Markdown's marks are dropped; lines keep their breaks,
# so NEWS.md is written within 76 columns and the changelog within Debian's 80.
function(vorlix_rfc2822_date iso out)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" ok "${iso}")
  if(NOT ok)
    message(FATAL_ERROR "NEWS.md: a version's date is yyyy-mm-dd, not \"${iso}\"")
  endif()
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  # Sakamoto's rule for the day of the week; Debian's tools refuse a day that does not match.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} offset)
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR wday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${wday} day)
  list(GET months ${i} month)
  set(${out} "${day}, ${CMAKE_MATCH_3} ${month} ${CMAKE_MATCH_1} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md vorlix_news_lines)
set(vorlix_changelog "")
set(vorlix_entry_date "")
set(vorlix_first_version "")
foreach(line IN LISTS vorlix_news_lines)
  if(line MATCHES "^## ([^ ]+) \\(([^)]*)\\)$")
    if(vorlix_entry_date)
      string(APPEND vorlix_changelog "\n -- ${VORLIX_PACKAGE_CONTACT}  ${vorlix_entry_date}\n\n")
    endif()
    if(NOT vorlix_first_version)
      set(vorlix_first_version ${CMAKE_MATCH_1})
    endif()
    string(APPEND vorlix_changelog "vorlix (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
    vorlix_rfc2822_date("${CMAKE_MATCH_2}" vorlix_entry_date)
  elseif(vorlix_entry_date AND NOT line STREQUAL "")
    string(REPLACE "**" "" line "${line}")
    string(REPLACE "`" "" line "${line}")
    string(REGEX REPLACE "^- " "* " line "${line}")
    string(APPEND vorlix_changelog "  ${line}\n")
  endif()
endforeach()
if(NOT vorlix_first_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "NEWS.md's newest version is \"${vorlix_first_version}\", the project's ${PROJECT_VERSION}")
endif()
string(APPEND vorlix_changelog "\n -- ${VORLIX_PACKAGE_CONTACT}  ${vorlix_entry_date}\n")
file(WRITE ${PROJECT_BINARY_DIR}/package/changelog "${vorlix_changelog}")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/changelog.gz
                   COMMAND gzip -9 -n -k -f changelog
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/package
                   DEPENDS ${PROJECT_BINARY_DIR}/package/changelog
                   COMMENT "Compressing the changelog"
                   VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/package/copyright ${PROJECT_BINARY_DIR}/package/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Both programs are static-pie executables: position-independent, so that they load at a random
# address, and with no library to load, which lintian takes for shared libraries that forget to
# name theirs. The overrides say so, program by program, where lintian reads them; they are
# installed only into /usr, as a Debian package is, so no other prefix gains a lintian folder.
file(WRITE ${PROJECT_BINARY_DIR}/package/lintian-overrides
  "# Static-pie executables: position-independent programs that load no library at all.\n"
  "vorlix: shared-library-lacks-prerequisites [usr/bin/tandrel]\n"
  "vorlix: shared-library-lacks-prerequisites [usr/bin/vorlix]\n")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL \"${PROJECT_BINARY_DIR}/package/lintian-overrides\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\" RENAME vorlix)
  endif()
")

# The source release. Only what is below the source folder itself is left out, so that a tree
# unpacked anywhere (a folder named build included) packs the same.
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" vorlix_source_regex "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME vorlix-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES
  "^${vorlix_source_regex}/build/"
  "^${vorlix_source_regex}/\\.git$"
  "^${vorlix_source_regex}/\\.git/"
  "^${vorlix_source_regex}/\\.cache/"
  "~$" "\\.swp$" "\\.orig$" "\\.rej$")
# Every value reaches cpack as written here, the regular expressions' backslashes included.
set(CPACK_VERBATIM_VARIABLES TRUE)
include(CPack)
