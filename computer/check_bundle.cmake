# Fails the build unless every file the shell checks is a regular file below ROOT.
foreach(file IN LISTS FILES)
  set(path "${ROOT}/${file}")
  if(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "computer service incomplete: ${path} is not a regular file")
  endif()
endforeach()
