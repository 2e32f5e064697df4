# npm packages live in the build folder, never in the source tree: `npm ci` of one package
# folder's lock into a build folder, run again only when its package.json or lock changes.
include_guard(GLOBAL)
find_program(QUENDERLY_NPM npm REQUIRED)

# quenderly_npm_install(<source dir> <target dir> <stamp variable> [PRODUCTION]): PRODUCTION
# leaves the development packages out.
function(quenderly_npm_install source_dir target_dir stamp_var)
  cmake_parse_arguments(PARSE_ARGV 3 npm "PRODUCTION" "" "")
  set(omit_dev)
  if(npm_PRODUCTION)
    set(omit_dev --omit=dev)
  endif()
  string(MAKE_C_IDENTIFIER "${target_dir}" stamp_name)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${stamp_name}.installed")
  # Set here, not beside find_program: the include guard keeps a second includer from seeing a
  # variable, and an empty --cache put npm's cache and logs in the installed folder.
  set(cache "${PROJECT_BINARY_DIR}/npm-cache")
  # The command runs inside the folder, so it must exist before the build starts.
  file(MAKE_DIRECTORY "${target_dir}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source_dir}/package.json" "${source_dir}/package-lock.json" "${target_dir}/"
    COMMAND ${QUENDERLY_NPM} ci ${omit_dev} --ignore-scripts --no-audit --no-fund --cache "${cache}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    WORKING_DIRECTORY "${target_dir}"
    DEPENDS "${source_dir}/package.json" "${source_dir}/package-lock.json"
    COMMENT "npm ci in ${target_dir}"
    VERBATIM)
  set(${stamp_var} "${stamp}" PARENT_SCOPE)
endfunction()
