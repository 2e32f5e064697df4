# cmake -DFILES=<list> -P empty_files.cmake: each file of the list, empty, with its folders.
foreach(file IN LISTS FILES)
  file(WRITE "${file}" "")
endforeach()
