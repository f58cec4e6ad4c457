# Where the site's shared data files are for an install into PREFIX: VIEWER_SHARED_DATA_DIR when
# configured, else lib/<package> in the install's local state directory, which for a /usr
# install is /var (as GNUInstallDirs places it), so /var/lib/<package>. Used when configuring
# (the package's scripts, made for /usr) and when installing (the launchers, made for the
# prefix of that install).
function(viewer_shared_data_dir out prefix configured local_state_dir package)
  if(configured)
    set(dir "${configured}")
  elseif(IS_ABSOLUTE "${local_state_dir}")
    set(dir "${local_state_dir}/lib/${package}")
  elseif(prefix MATCHES "^/(usr/?)?$")
    set(dir "/${local_state_dir}/lib/${package}")
  else()
    set(dir "${prefix}/${local_state_dir}/lib/${package}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
