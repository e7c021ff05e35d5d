# Included by the scripts that make a package with dpkg-deb: gives every
# file staged under a directory the mode install() gives it (a program in
# usr/bin rwxr-xr-x, every other file rw-r--r--, directories rwxr-xr-x,
# whatever the umask of whoever builds) and the release's time, so that the
# package is the same from every build.
function(stage_as_released stage)
  file(GLOB_RECURSE staged LIST_DIRECTORIES true "${stage}/*")
  foreach(path "${stage}" ${staged})
    if(IS_SYMLINK "${path}")
    elseif(IS_DIRECTORY "${path}" OR path MATCHES "/usr/bin/[^/]+$")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
           WORLD_READ)
    endif()
  endforeach()
  execute_process(COMMAND touch --no-dereference
                          --date=@$ENV{SOURCE_DATE_EPOCH} "${stage}" ${staged}
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()
