# Run by cpack after it has made an archive (CPACK_POST_BUILD_SCRIPTS): packs
# it again with its members sorted by name, owned by root and dated
# $SOURCE_DATE_EPOCH when it is set, so that the same tree gives the same
# bytes on any machine (cpack takes the members in the order the file system
# lists them, which differs between file systems).
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked ${archive}.unpacked)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  execute_process(COMMAND tar -xzpf ${archive} -C ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  set(date)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(date --mtime=@$ENV{SOURCE_DATE_EPOCH} --clamp-mtime)
  endif()
  file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
  execute_process(
    COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --format=gnu ${date} -C ${unpacked} -cf - ${top}
    COMMAND gzip -9n
    OUTPUT_FILE ${archive}.sorted COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${archive}.sorted ${archive})
  file(REMOVE_RECURSE ${unpacked})
endforeach()
