# The time of the latest entry of a Debian changelog dates the packages:
# what every copy of the source holds, a clone or a tarball alike.
#
# The time is read from the entry's trailer line in the form Debian's policy
# gives, with the latitude dpkg-parsechangelog allows:
#
#    -- name <address>  Sat, 12 Dec 2026 12:00:00 +0000
#
# Exactly two blanks come after the address. The week day and its comma
# may be left out, and one of Mon to Sun is taken without a check against
# the date. Between the other fields stand one or more blanks or tabs, and
# any number may end the line. The day has one or two digits and is a day
# of that month, the month is Jan to Dec, the year has four digits, the
# time runs from 0:00:00 to 23:59:59 with one or two digits for the hour,
# and the zone is a sign and four digits whose last two are below 60. For
# every line of that form the time is the one dpkg-parsechangelog gives;
# any other line stops the configure.

# Sets out_var to the time of a trailer line, in seconds since 1970, or to
# the empty string when the line is not of the form above.
function(changelog_trailer_time trailer out_var)
  set(${out_var} "" PARENT_SCOPE)
  set(blank "[ \t]")
  # The week day is matched first, since a pattern holds at most nine
  # groups.
  if(NOT trailer MATCHES "^ -- [^<]* <[^>]*>  ((Mon|Tue|Wed|Thu|Fri|Sat|Sun),${blank}*)?(.*)$")
    return()
  endif()
  set(date "([0-9][0-9]?)${blank}+([A-Z][a-z][a-z])${blank}+([0-9][0-9][0-9][0-9])")
  set(time "([0-9][0-9]?):([0-9][0-9]):([0-9][0-9])")
  set(zone "([+-])([0-9][0-9])([0-9][0-9])")
  if(NOT CMAKE_MATCH_3 MATCHES "^${date}${blank}+${time}${blank}+${zone}${blank}*$")
    return()
  endif()
  set(day ${CMAKE_MATCH_1})
  set(month_name ${CMAKE_MATCH_2})
  set(year ${CMAKE_MATCH_3})
  set(hour ${CMAKE_MATCH_4})
  set(minute ${CMAKE_MATCH_5})
  set(second ${CMAKE_MATCH_6})
  set(zone_sign ${CMAKE_MATCH_7})
  set(zone_hours ${CMAKE_MATCH_8})
  set(zone_minutes ${CMAKE_MATCH_9})
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${month_name} month)
  if(month EQUAL -1)
    return()
  endif()
  # The days of the month; February's 29th only in a leap year.
  set(month_days 31 28 31 30 31 30 31 31 30 31 30 31)
  list(GET month_days ${month} last_day)
  math(EXPR by_4 "${year} % 4")
  math(EXPR by_100 "${year} % 100")
  math(EXPR by_400 "${year} % 400")
  if(month EQUAL 1 AND by_4 EQUAL 0 AND (NOT by_100 EQUAL 0 OR by_400 EQUAL 0))
    set(last_day 29)
  endif()
  if(day LESS 1 OR day GREATER last_day OR hour GREATER 23 OR minute GREATER 59
      OR second GREATER 59 OR zone_minutes GREATER 59)
    return()
  endif()
  # Days since 1970 of a date in the proleptic Gregorian calendar, counted
  # in years that start on 1 March so that a leap day ends its year.
  if(month LESS 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 10")
  else()
    math(EXPR month "${month} - 2")
  endif()
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${day_of_year} - 719468")
  math(EXPR time "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second} - ${zone_sign}(${zone_hours} * 3600 + ${zone_minutes} * 60)")
  set(${out_var} ${time} PARENT_SCOPE)
endfunction()

# Sets out_var to the time of the latest entry of a changelog, its first
# trailer line, in seconds since 1970.
function(changelog_time changelog out_var)
  file(STRINGS ${changelog} trailers REGEX "^ -- " LIMIT_COUNT 1)
  changelog_trailer_time("${trailers}" time)
  if(time STREQUAL "")
    message(FATAL_ERROR "${changelog}: the latest entry's last line is not "
      "\" -- name <address>  Sat, 12 Dec 2026 12:00:00 +0000\"; "
      "cmake/changelog_time.cmake says what it may hold")
  endif()
  set(${out_var} ${time} PARENT_SCOPE)
endfunction()
