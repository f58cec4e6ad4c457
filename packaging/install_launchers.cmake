# Run by `cmake --install` (and by CPack): writes the viewers' launchers for the prefix of this
# install, which is known only now (--prefix), so that each names the places where this
# install puts the real viewer, Btrieve and Butil, and the site's shared data directory.
# Given: launcher_template, launcher_work_dir, package, editions (EDITION=DATAFILE ...),
# bin_dir, libexec_dir, local_state_dir, configured_shared_data_dir.
include("${CMAKE_CURRENT_LIST_DIR}/shared_data_dir.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/shell_quote.cmake")

function(absolute_install_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

absolute_install_dir(BIN_DIR "${bin_dir}")
absolute_install_dir(LIBEXEC_DIR "${libexec_dir}")
viewer_shared_data_dir(SHARED_DATA_DIR "${CMAKE_INSTALL_PREFIX}" "${configured_shared_data_dir}"
                       "${local_state_dir}" "${package}")
set(PACKAGE "${package}")

# A shared directory inside the prefix is made here, empty; the package ships its own
# (/var/lib/<package>).
string(FIND "${SHARED_DATA_DIR}/" "${CMAKE_INSTALL_PREFIX}/" at)
if(at EQUAL 0)
  message(STATUS "Installing: $ENV{DESTDIR}${SHARED_DATA_DIR}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${SHARED_DATA_DIR}")
endif()

# Each path is given to the template as it stands between single quotes.
foreach(path BIN_DIR LIBEXEC_DIR SHARED_DATA_DIR)
  set(${path}_ABSOLUTE "${${path}}")
  shell_quote(${path} "${${path}}")
endforeach()

foreach(edition IN LISTS editions)
  string(REPLACE "=" ";" parts "${edition}")
  list(GET parts 0 EDITION)
  list(GET parts 1 DATA_FILE)
  configure_file("${launcher_template}" "${launcher_work_dir}/${EDITION}" @ONLY)
  file(INSTALL "${launcher_work_dir}/${EDITION}" DESTINATION "${BIN_DIR_ABSOLUTE}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()
