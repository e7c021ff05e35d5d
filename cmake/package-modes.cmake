# Run by cpack, twice, so that no mode in the package follows the umask of
# whoever builds it. Once the files are staged (CPACK_PACKAGE_FILES not yet
# set), the staged directories become rwxr-xr-x; files keep the modes that
# install() gives them. Once the .deb is made, the modes in the headers of
# its ar members (debian-binary, control.tar.*, data.tar.*), which CPack
# takes from the files it wrote, are set to rw-r--r--, as dpkg-deb writes
# them. A header is 60 bytes of text; the mode is its 8 bytes at offset 40.
if(NOT CPACK_PACKAGE_FILES)
  file(GLOB_RECURSE staged LIST_DIRECTORIES true
       "${CPACK_TEMPORARY_DIRECTORY}/*")
  foreach(path "${CPACK_TEMPORARY_DIRECTORY}" ${staged})
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      file(CHMOD "${path}" DIRECTORY_PERMISSIONS
           OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  return()
endif()

set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
file(WRITE "${mode_file}" "100644  ")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" deb_size)
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb} is not an ar archive")
  endif()
  set(header 8)
  while(header LESS deb_size)
    file(READ "${deb}" fields OFFSET ${header} LIMIT 60)
    string(SUBSTRING "${fields}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_at "${header} + 40")
    execute_process(COMMAND dd "of=${deb}" bs=1 seek=${mode_at} conv=notrunc
                    status=none INPUT_FILE "${mode_file}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not set the member modes of ${deb}")
    endif()
    # Members start at even offsets.
    math(EXPR header "${header} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
