# Install layout and packages: on Windows a zip of the program, its manual
# as plain text and the licence; elsewhere the program and its man page
# under the usual prefixes, packaged for Debian as its policy asks.
set(CPACK_PACKAGE_VENDOR "the zazoved developers")
# Lines of at most 80 columns, as a Debian description needs.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "zazoved writes kelp.dat, a sample data file for the VESK test programs:"
  "a line with the count n, then n pseudo-random values from -0.5 to +0.5"
  "in fixed notation with six decimals. The generator is never seeded, so a"
  "count always gives the same file, byte for byte.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  packaging/changelog man/zazoved.1)

# A release is the version in project() and an entry for it on top of
# packaging/changelog, whose time dates the packages: one without the other
# stops the configure.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head
  LIMIT_COUNT 1)
string(REGEX MATCH "^zazoved \\(([^)]*)\\) " _ "${changelog_head}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the latest entry is for version "
    "\"${CMAKE_MATCH_1}\", and project() says ${PROJECT_VERSION}; a release "
    "changes both")
endif()
include(cmake/changelog_time.cmake)
changelog_time(${PROJECT_SOURCE_DIR}/packaging/changelog package_time)

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package_time.cmake)
configure_file(cmake/package_time.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)
# What the umask of whoever builds a package would leave in it is set
# plainly: its directories before it is made, a .deb's members after.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_directories.cmake)

# The man page's .Os line names no version in the source; the page that is
# installed names this one. It is written only when it changes.
file(READ ${PROJECT_SOURCE_DIR}/man/zazoved.1 page)
string(REPLACE "\n.Os zazoved\n" "\n.Os zazoved ${PROJECT_VERSION}\n"
  versioned_page "${page}")
if(versioned_page STREQUAL page)
  message(FATAL_ERROR "man/zazoved.1 lacks the line \".Os zazoved\"")
endif()
set(man_source ${PROJECT_BINARY_DIR}/zazoved.1)
file(WRITE ${man_source}.new "${versioned_page}")
configure_file(${man_source}.new ${man_source} COPYONLY)

if(WIN32)
  # The manual as plain ASCII with no overstriking and no word broken
  # across lines, readable in any text viewer, and the licence; both end
  # their lines in "\r\n", as the program's own output does on Windows.
  set(manual ${PROJECT_BINARY_DIR}/zazoved.txt)
  set(licence ${PROJECT_BINARY_DIR}/LICENSE.txt)
  set(to_crlf ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake)
  set(no_hyphens ${PROJECT_SOURCE_DIR}/cmake/no-hyphens.roff)
  add_custom_command(OUTPUT ${manual}
    COMMAND groff -mdoc -Tascii -P-cbou ${no_hyphens} ${man_source}
      > ${manual}.unix
    COMMAND ${CMAKE_COMMAND} -D IN=${manual}.unix -D OUT=${manual}
      -P ${to_crlf}
    DEPENDS ${man_source} ${no_hyphens} ${to_crlf}
    VERBATIM)
  add_custom_command(OUTPUT ${licence}
    COMMAND ${CMAKE_COMMAND} -D IN=${PROJECT_SOURCE_DIR}/LICENSE
      -D OUT=${licence} -P ${to_crlf}
    DEPENDS LICENSE ${to_crlf}
    VERBATIM)
  add_custom_target(windows_texts ALL DEPENDS ${manual} ${licence})
  install(TARGETS zazoved RUNTIME DESTINATION .)
  install(FILES ${manual} ${licence} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

# gzip -n leaves out the name and time, so a build gives the same bytes.
function(add_gzipped source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()
set(man_page ${PROJECT_BINARY_DIR}/zazoved.1.gz)
set(changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_gzipped(${man_source} ${man_page})
add_gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog ${changelog})
add_custom_target(gzipped_docs ALL DEPENDS ${man_page} ${changelog})

# The copyright file in Debian's machine-readable format, made from LICENSE:
# the holders from its copyright line, and its terms as the licence text,
# each line indented by one space and each blank line written as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license}")
set(holders ${CMAKE_MATCH_1})
string(FIND "${license}" "Permission is hereby granted" terms_start)
string(SUBSTRING "${license}" ${terms_start} -1 terms)
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
set(copyright ${PROJECT_BINARY_DIR}/copyright)
file(WRITE ${copyright}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: zazoved\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holders}\n"
  "License: Expat\n"
  " ${terms}\n")

install(TARGETS zazoved RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# A plain install carries the licence as it is. The Debian package carries
# Debian's copyright file and changelog instead, which a distribution's own
# packaging brings for itself, so only the package installs them.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
install(FILES ${copyright} ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT debian EXCLUDE_FROM_ALL)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zazoved developers <zazoved@users.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_members.cmake)
set(CPACK_ZAZOVED_AR ${CMAKE_AR})
include(CPack)
