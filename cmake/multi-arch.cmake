# Run by cpack once the package is made, before the other scripts: gives
# the package its Multi-Arch field, which CPack has no setting for. The
# program serves a system of any architecture that can run it, so it can
# satisfy another architecture's dependencies on it: "Multi-Arch: foreign",
# after the Architecture field, as dpkg writes it. The package is taken
# apart and made again by dpkg-deb, from files staged as released
# (cmake/release-stage.cmake), so that it is as reproducible as CPack's.
list(GET CPACK_PACKAGE_FILES 0 deb)
set(stage "${CPACK_TOPLEVEL_DIRECTORY}/multi-arch")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${stage}"
                COMMAND_ERROR_IS_FATAL ANY)

file(READ "${stage}/DEBIAN/control" control)
if(control MATCHES "\nMulti-Arch:")
  message(FATAL_ERROR "${deb} has a Multi-Arch field already")
endif()
string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)"
       "\\1\\2Multi-Arch: foreign\n" control "${control}")
if(NOT control MATCHES "\nMulti-Arch: foreign\n")
  message(FATAL_ERROR "${deb} has no Architecture field")
endif()
file(WRITE "${stage}/DEBIAN/control" "${control}")

include(${CMAKE_CURRENT_LIST_DIR}/release-stage.cmake)
stage_as_released("${stage}")
execute_process(COMMAND dpkg-deb --root-owner-group --build "${stage}" "${deb}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${stage}")
