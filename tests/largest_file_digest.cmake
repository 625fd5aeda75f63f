# Runs the program for the largest count in a fresh directory and pins the
# whole file by its length and SHA-256, both computed by CMake rather than by
# code of this project. With "\n" line ends the file is 311,351 bytes.
#
#   cmake -D PROGRAM=path [-D EMULATOR=command] -D LINE_END=LF|CRLF
#         -D WORK=directory -P largest_file_digest.cmake
set(expected_size 311351)
set(expected_sha256
  097121fffb66a847947b831609c8fcec7724e319aa78644c127b91e558fbda58)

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
# anywhere else. file(READ) drops the carriage return before each line feed,
# so the bytes are looked at in hexadecimal, a byte to a word.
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
# Read as text, the file now has "\n" line ends on every host.
file(READ "${WORK}/kelp.dat" text)

string(LENGTH "${text}" size)
string(SHA256 sha256 "${text}")
if(NOT size EQUAL expected_size OR NOT sha256 STREQUAL expected_sha256)
  message(FATAL_ERROR "kelp.dat is ${size} bytes with SHA-256 ${sha256}; "
    "expected ${expected_size} bytes with SHA-256 ${expected_sha256}")
endif()
file(REMOVE_RECURSE "${WORK}")
