# Reads changelog trailer lines as the packages' time is read. Each line
# that is taken must give the time dpkg-parsechangelog -STimestamp gave for
# it (dpkg 1.21), and every other line must be refused.
#
#   cmake -D SOURCE=directory -D WORK=directory -P changelog_time_test.cmake
include(${SOURCE}/cmake/changelog_time.cmake)

set(failures "")
# What follows the address on the trailer line, and the time it gives, or
# "refused".
macro(expect after_address expected)
  changelog_trailer_time(" -- zazoved developers <zazoved@users.invalid>${after_address}" got)
  if(got STREQUAL "")
    set(got refused)
  endif()
  if(NOT got STREQUAL "${expected}")
    string(APPEND failures "\n  [${after_address}]: ${got}, expected ${expected}")
  endif()
endmacro()

# Taken, as dpkg-parsechangelog takes them.
expect("  Sat, 12 Dec 2026 12:00:00 +0000" 1797076800)
expect("  Thu, 1 Jan 1970 00:00:00 +0000" 0)
expect("  Thu, 1 Jan 1970 00:00:00 +0100" -3600)
expect("  Sat,  1 Jan 2000 00:00:00 +0000" 946684800)
expect("  Sat, 01 Jan 2000 00:00:00 +0000" 946684800)
expect("  Sat,1 Jan 2000 00:00:00 +0000" 946684800)
expect("  Sat,\t1 Jan 2000 00:00:00 +0000" 946684800)
expect("  1 Jan 2000 00:00:00 +0000" 946684800)
expect("  Mon, 1 Jan 2000 00:00:00 +0000" 946684800)
expect("  Sat, 1  Jan  2000  00:00:00  +0000" 946684800)
expect("  Sat, 1 Jan 2000 00:00:00 +0000  " 946684800)
expect("  Sat, 1 Jan 2000 00:00:00 +0000\t" 946684800)
expect("  Sat, 1 Jan 2000 1:02:03 +0000" 946688523)
expect("  Sat, 1 Jan 2000 23:59:59 +0000" 946771199)
expect("  Sat, 1 Jan 2000 00:00:00 +2400" 946598400)
expect("  Sat, 1 Jan 2000 00:00:00 -1259" 946731540)
expect("  Sun, 31 Dec 2000 23:59:59 -0000" 978307199)
expect("  Tue, 29 Feb 2000 00:00:00 +0130" 951777000)
expect("  Tue, 28 Feb 2100 12:34:56 +0545" 4107480596)
expect("  Wed, 1 Mar 2100 00:00:00 +0000" 4107542400)
expect("  Wed, 1 Jan 1969 00:00:00 +0000" -31536000)

# Refused by dpkg-parsechangelog too.
expect("  Sat, 1 Jan 2000 24:00:00 +0000" refused)
expect("  Sat, 1 Jan 2000 00:60:00 +0000" refused)
expect("  Sat, 1 Jan 2000 00:00:60 +0000" refused)
expect("  Sat, 32 Jan 2001 00:00:00 +0000" refused)
expect("  Sat, 1 January 2001 00:00:00 +0000" refused)
expect("   Sat, 1 Jan 2000 00:00:00 +0000" refused)
expect("\tSat, 1 Jan 2000 00:00:00 +0000" refused)
expect("  Sat, 1 Jan 2000 00:00:00 +0000 x" refused)
expect("  Sat, 1 Jan 00 00:00:00 +0000" refused)
expect("  Sat, 1 Jan 2000 00:00 +0000" refused)
expect("  Sat, 1 Jan 2000 00:00:00 +000" refused)
expect("  Sat, 1 Jan 2000 00:00:00 UTC" refused)
expect("  Sat, 1 Jan 2000 00:00:00" refused)
expect("  Sat, 123 Jan 2000 00:00:00 +0000" refused)
expect("  Sat, 1 Jan 2000 000:00:00 +0000" refused)

# Taken by dpkg-parsechangelog with a warning, or with a time it moves to
# another day, and refused here.
expect(" Sat, 1 Jan 2000 00:00:00 +0000" refused)
expect("  Xyz, 1 Jan 2001 00:00:00 +0000" refused)
expect("  Sat, 1 jan 2001 00:00:00 +0000" refused)
expect("  Sat, 0 Jan 2001 00:00:00 +0000" refused)
expect("  Sat, 31 Apr 2001 00:00:00 +0000" refused)
expect("  Sat, 29 Feb 2001 00:00:00 +0000" refused)
expect("  Sat, 29 Feb 2100 00:00:00 +0000" refused)
expect("  Sat, 1 Jan 2000 00:00:00 +0099" refused)

# The latest entry is the first in the file.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/changelog"
  "zazoved (1.0.1) unstable; urgency=medium\n"
  "\n"
  "  * Second.\n"
  "\n"
  " -- zazoved developers <zazoved@users.invalid>  Sat,  1 Jan 2000 00:00:00 +0000  \n"
  "\n"
  "zazoved (1.0.0) unstable; urgency=medium\n"
  "\n"
  "  * First.\n"
  "\n"
  " -- zazoved developers <zazoved@users.invalid>  Thu, 1 Jan 1970 00:00:00 +0000\n")
changelog_time("${WORK}/changelog" got)
if(NOT got STREQUAL 946684800)
  string(APPEND failures "\n  a changelog of two entries: ${got}, expected 946684800")
endif()
file(REMOVE_RECURSE "${WORK}")

if(failures)
  message(FATAL_ERROR "trailer lines read wrongly:${failures}")
endif()
