# Runs the program for the largest count in a fresh directory and checks the
# whole file against the size and SHA-256 that the man page publishes for
# the host's line ends, both computed by CMake rather than by code of this
# project.
#
#   cmake -D PROGRAM=path [-D EMULATOR=command] -D LINE_END=LF|CRLF
#         -D MAN_PAGE=man/zazoved.1 -D WORK=directory
#         -P largest_file_digest.cmake

# The man page lists the file under each kind of line end, as
#   .It POSIX, line ends of one byte
#   311351 bytes, SHA-256:
#   .br
#   <64 hexadecimal digits>
if(LINE_END STREQUAL "CRLF")
  set(host "Windows")
else()
  set(host "POSIX")
endif()
file(READ "${MAN_PAGE}" page)
if(NOT page MATCHES "\n\\.It ${host},[^\n]*\n([0-9]+) bytes, SHA-256:\n\\.br\n([0-9a-f]+)\n")
  message(FATAL_ERROR "${MAN_PAGE} gives no size and SHA-256 for ${host}")
endif()
set(expected_size ${CMAKE_MATCH_1})
set(expected_sha256 ${CMAKE_MATCH_2})

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" 32767
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status STREQUAL "0" OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "zazoved 32767: status ${status}, "
    "standard output \"${out}\", standard error \"${err}\"")
endif()

# Every line end must be the host's, with no carriage return or line feed
# anywhere else; this names the fault that the digest alone would only
# show. The bytes are looked at in hexadecimal, a byte to a word.
file(READ "${WORK}/kelp.dat" hex HEX)
string(REGEX REPLACE "(..)" " \\1" bytes "${hex}")
if(LINE_END STREQUAL "CRLF")
  string(REPLACE " 0d 0a" " end" bytes "${bytes}")
else()
  string(REPLACE " 0a" " end" bytes "${bytes}")
endif()
if(bytes MATCHES " 0[ad]")
  message(FATAL_ERROR "kelp.dat has a line end that is not ${LINE_END}")
endif()

file(SIZE "${WORK}/kelp.dat" size)
file(SHA256 "${WORK}/kelp.dat" sha256)
if(NOT size EQUAL expected_size OR NOT sha256 STREQUAL expected_sha256)
  message(FATAL_ERROR "kelp.dat is ${size} bytes with SHA-256 ${sha256}; "
    "the man page gives ${expected_size} bytes with SHA-256 ${expected_sha256}")
endif()
file(REMOVE_RECURSE "${WORK}")
