# Run by cpack once the package is made: makes gzpress-dbgsym beside it, the
# debug information of the program as built, under the path that gdb looks
# up by the program's build ID (/usr/lib/debug/.build-id/XX/REST.debug), as
# Debian's own debug-symbols packages are. Its fields come from the package
# it serves, so that the two always agree; dpkg-deb writes it, from files
# whose times are the release's and whose modes are fixed, so that it is as
# reproducible as the package.
list(GET CPACK_PACKAGE_FILES 0 deb)
foreach(field Package Version Architecture Maintainer)
  execute_process(COMMAND dpkg-deb --field "${deb}" ${field}
                  OUTPUT_VARIABLE ${field} OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(program "${CPACK_GZPRESS_PROGRAM}")
execute_process(COMMAND readelf --notes "${program}"
                OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${program} has no build ID")
endif()
set(build_id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
set(debug_file "usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")

set(stage "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym")
file(REMOVE_RECURSE "${stage}")
get_filename_component(debug_dir "${stage}/${debug_file}" DIRECTORY)
file(MAKE_DIRECTORY "${debug_dir}" "${stage}/DEBIAN" "${stage}/usr/share/doc")
execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections
                        "${program}" "${stage}/${debug_file}"
                COMMAND_ERROR_IS_FATAL ANY)
# Its copyright and changelog are the program's package's, which it depends
# on.
file(CREATE_LINK ${Package} "${stage}/usr/share/doc/${Package}-dbgsym" SYMBOLIC)

file(SIZE "${stage}/${debug_file}" size)
math(EXPR kibibytes "(${size} + 1023) / 1024")
file(WRITE "${stage}/DEBIAN/control"
"Package: ${Package}-dbgsym
Source: ${Package}
Version: ${Version}
Auto-Built-Package: debug-symbols
Architecture: ${Architecture}
Maintainer: ${Maintainer}
Installed-Size: ${kibibytes}
Depends: ${Package} (= ${Version})
Section: debug
Priority: optional
Multi-Arch: same
Description: debug symbols for ${Package}
Build-Ids: ${build_id}
")
file(MD5 "${stage}/${debug_file}" md5)
file(WRITE "${stage}/DEBIAN/md5sums" "${md5}  ${debug_file}\n")

include(${CMAKE_CURRENT_LIST_DIR}/release-stage.cmake)
stage_as_released("${stage}")

# Where cpack puts the package once this is done.
set(out "${CPACK_PACKAGE_DIRECTORY}/${Package}-dbgsym_${Version}_${Architecture}.deb")
execute_process(COMMAND dpkg-deb --root-owner-group --build "${stage}" "${out}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "- package: ${out} generated.")
