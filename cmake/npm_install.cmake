# cmake -DNPM=… -DSOURCE=<package folder> -DTARGET=<folder> -DSTORE=<store entry> -DCACHE=<npm cache>
#       [-DFLAGS=<npm ci flags>] -P npm_install.cmake
# Installs SOURCE's lock into the store entry unless it is there already, then makes TARGET's
# package.json, lock and node_modules a hard-linked copy of the entry.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")

# Build folders configured from one checkout may build at once: the first one installs.
get_filename_component(store_root "${STORE}" DIRECTORY)
file(MAKE_DIRECTORY "${store_root}")
file(LOCK "${STORE}.lock" GUARD PROCESS TIMEOUT 1800)
if(NOT EXISTS "${STORE}/.complete")
  file(REMOVE_RECURSE "${STORE}")
  file(MAKE_DIRECTORY "${STORE}")
  file(COPY "${SOURCE}/package.json" "${SOURCE}/package-lock.json" DESTINATION "${STORE}")
  execute_process(
    COMMAND "${NPM}" ci ${flags} --ignore-scripts --no-audit --no-fund --cache "${CACHE}"
    WORKING_DIRECTORY "${STORE}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE_RECURSE "${STORE}")
    message(FATAL_ERROR "npm ci of ${SOURCE}/package-lock.json failed (${status})")
  endif()
  # A lock without packages makes no node_modules.
  file(MAKE_DIRECTORY "${STORE}/node_modules")
  file(TOUCH "${STORE}/.complete")
endif()
file(LOCK "${STORE}.lock" RELEASE)

# Hard links: the entry and the build folders are in one checkout. Only the lock's own files are
# replaced; whatever else the target holds (sources, bundle files) stays.
file(MAKE_DIRECTORY "${TARGET}")
file(REMOVE_RECURSE "${TARGET}/node_modules")
file(REMOVE "${TARGET}/package.json" "${TARGET}/package-lock.json")
execute_process(
  COMMAND cp -al "${STORE}/package.json" "${STORE}/package-lock.json" "${STORE}/node_modules" "${TARGET}/"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # Another file system: a copy then.
  execute_process(
    COMMAND cp -a "${STORE}/package.json" "${STORE}/package-lock.json" "${STORE}/node_modules" "${TARGET}/"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not copy ${STORE} to ${TARGET}")
  endif()
endif()
