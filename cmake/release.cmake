# The release as doc/changelog's top entry tells it. The version is set once,
# in project(); the changelog must open with an entry for that version, and
# its date is the release's: the manual page shows it, and the package's
# files take it as their time, so that two builds of one release give the
# same bytes. Sets GZPRESS_RELEASE_DATE (YYYY-MM-DD, as the entry has it)
# and GZPRESS_RELEASE_EPOCH (seconds since 1970, UTC).

file(STRINGS "${PROJECT_SOURCE_DIR}/doc/changelog" changelog_lines)
list(GET changelog_lines 0 top_line)
if(NOT top_line MATCHES "^gzpress \\(([^)]+)\\) ")
  message(FATAL_ERROR "doc/changelog does not start with a gzpress entry: ${top_line}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "project() says version ${PROJECT_VERSION}, but the top "
    "entry of doc/changelog is for ${CMAKE_MATCH_1}: add an entry for "
    "${PROJECT_VERSION} at the top of doc/changelog")
endif()

# The entry's trailer: " -- NAME <ADDRESS>  Tue, 22 Dec 2026 12:00:00 +0000".
set(trailer "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- ")
    set(trailer "${line}")
    break()
  endif()
endforeach()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(NOT trailer MATCHES "  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
  message(FATAL_ERROR "doc/changelog's top entry has no date as "
    "\"Tue, 22 Dec 2026 12:00:00 +0000\": ${trailer}")
endif()
set(day ${CMAKE_MATCH_1})
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
set(year ${CMAKE_MATCH_3})
math(EXPR time_of_day "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
if(month EQUAL 0)
  message(FATAL_ERROR "doc/changelog's top entry has no month: ${trailer}")
endif()

# Days since 1970-01-01 of a date in the proleptic Gregorian calendar,
# counted in 400-year eras from a year that starts in March.
set(march_year ${year})
if(month LESS_EQUAL 2)
  math(EXPR march_year "${year} - 1")
  math(EXPR march_month "${month} + 9")
else()
  math(EXPR march_month "${month} - 3")
endif()
math(EXPR era "${march_year} / 400")
math(EXPR year_of_era "${march_year} - ${era} * 400")
math(EXPR day_of_year "(153 * ${march_month} + 2) / 5 + ${day} - 1")
math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
math(EXPR GZPRESS_RELEASE_EPOCH "${days} * 86400 + ${time_of_day} - ${offset}")

# Two digits each.
math(EXPR day "${day}")
foreach(part day month)
  if(${part} LESS 10)
    set(${part} "0${${part}}")
  endif()
endforeach()
set(GZPRESS_RELEASE_DATE "${year}-${month}-${day}")
