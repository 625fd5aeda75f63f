# Run by cpack once it has made the packages. The members of a .deb archive
# take their modes from files that cpack wrote under the umask of whoever
# builds it, so each .deb is written again by ar in its deterministic mode:
# every member 0644, owned by root, dated 0, in the same order.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${package}.members")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND "${CPACK_ZAZOVED_AR}" t "${package}"
    OUTPUT_VARIABLE members OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" members "${members}")
  execute_process(COMMAND "${CPACK_ZAZOVED_AR}" x "${package}"
    WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${package}")
  execute_process(COMMAND "${CPACK_ZAZOVED_AR}" rcD "${package}" ${members}
    WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
