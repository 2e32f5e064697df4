# npm packages live in the build folders, never in the source tree. Each lock is installed once
# (`npm ci`) into a store shared by every build folder of the checkout, under a key made of its
# package.json, its lock and the flags; a build folder gets a hard-linked copy of it. So the
# presets of ./scripts/test install each lock once, and the registry is needed only when a lock
# changes.
include_guard(GLOBAL)
find_program(QUENDERLY_NPM npm REQUIRED)

# quenderly_npm_install(<source dir> <target dir> <stamp variable> [PRODUCTION]): <target dir> gets
# the package.json, the lock and node_modules of <source dir>'s lock; PRODUCTION leaves the
# development packages out.
function(quenderly_npm_install source_dir target_dir stamp_var)
  cmake_parse_arguments(PARSE_ARGV 3 npm "PRODUCTION" "" "")
  set(omit_dev)
  if(npm_PRODUCTION)
    set(omit_dev --omit=dev)
  endif()
  # The key is read at configure time: a changed lock configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${source_dir}/package.json" "${source_dir}/package-lock.json")
  file(SHA256 "${source_dir}/package.json" package_hash)
  file(SHA256 "${source_dir}/package-lock.json" lock_hash)
  string(SHA256 key "${package_hash} ${lock_hash} ${omit_dev}")
  string(SUBSTRING "${key}" 0 24 key)
  get_filename_component(name "${source_dir}" NAME)
  if(NOT QUENDERLY_SHARED_CACHE)
    message(FATAL_ERROR "QUENDERLY_SHARED_CACHE names no folder")
  endif()
  set(store "${QUENDERLY_SHARED_CACHE}/npm")

  string(MAKE_C_IDENTIFIER "${target_dir}" stamp_name)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${stamp_name}.installed")
  # The command runs inside the folder, so it must exist before the build starts.
  file(MAKE_DIRECTORY "${target_dir}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DNPM=${QUENDERLY_NPM}" "-DSOURCE=${source_dir}" "-DTARGET=${target_dir}"
      "-DSTORE=${store}/${name}-${key}" "-DCACHE=${store}/cache" "-DFLAGS=${omit_dev}"
      -P "${PROJECT_SOURCE_DIR}/cmake/npm_install.cmake"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${source_dir}/package.json" "${source_dir}/package-lock.json" "${PROJECT_SOURCE_DIR}/cmake/npm_install.cmake"
    COMMENT "npm packages of ${source_dir} in ${target_dir}"
    VERBATIM)
  set(${stamp_var} "${stamp}" PARENT_SCOPE)
endfunction()
