# Run by CPack on the package's staging directory before it is packed: adds what only the
# Debian package has. The site's shared data directory, empty, so that dpkg owns it and keeps
# the mode an administrator gives it with dpkg-statoverride; the copyright file; the changelog,
# compressed as policy asks; and lintian's overrides.
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(doc "${stage}${CPACK_VIEWER_DOC_DIR}")

file(MAKE_DIRECTORY "${stage}${CPACK_VIEWER_SHARED_DATA_DIR}")
file(CHMOD "${stage}${CPACK_VIEWER_SHARED_DATA_DIR}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# file(COPY_FILE), not file(INSTALL), which would put DESTDIR (the staging directory) in front
# once more.
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY_FILE "${CPACK_VIEWER_DEBIAN_DIR}/copyright" "${doc}/copyright")
file(CHMOD "${doc}/copyright" PERMISSIONS ${readable})
# A native package's changelog is changelog.gz; gzip -n keeps no name or time in it.
execute_process(COMMAND gzip -9n -c "${CPACK_VIEWER_DEBIAN_DIR}/changelog"
                OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${doc}/changelog.gz" PERMISSIONS ${readable})

set(overrides "${stage}/usr/share/lintian/overrides/${CPACK_VIEWER_PACKAGE}")
file(MAKE_DIRECTORY "${stage}/usr/share/lintian/overrides")
file(COPY_FILE "${CPACK_VIEWER_SOURCE_DIR}/debian/lintian-overrides" "${overrides}")
file(CHMOD "${overrides}" PERMISSIONS ${readable})

# The programs, stripped by CPack already, lose the compilers' notes as well, as dh_strip does
# it for a Debian package.
file(GLOB programs "${stage}/usr/bin/*" "${stage}/usr/libexec/${CPACK_VIEWER_PACKAGE}/*")
foreach(program IN LISTS programs)
  file(READ "${program}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${CPACK_VIEWER_STRIP}" --remove-section=.comment --remove-section=.note
                            "${program}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
