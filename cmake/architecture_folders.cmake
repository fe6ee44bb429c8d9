# Fails unless docs/architecture.md names, in backticks, every top-level
# folder of the source tree that holds code of the build: one with a
# CMakeLists.txt of its own or one level down (cmd/crawler, deploy/...).
#   cmake -DSOURCE=<source dir> -DDOC=<docs/architecture.md> -P architecture_folders.cmake
file(READ ${DOC} doc)
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE} ${SOURCE}/*)
set(missing "")
foreach(name IN LISTS entries)
  if(NOT IS_DIRECTORY ${SOURCE}/${name} OR name MATCHES "^\\." OR name STREQUAL "node_modules"
     OR EXISTS ${SOURCE}/${name}/CMakeCache.txt)
    continue()
  endif()
  file(GLOB below ${SOURCE}/${name}/CMakeLists.txt ${SOURCE}/${name}/*/CMakeLists.txt)
  if(NOT below)
    continue()
  endif()
  string(FIND "${doc}" "`${name}`" plain)
  string(FIND "${doc}" "`${name}/" nested)
  if(plain EQUAL -1 AND nested EQUAL -1)
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "docs/architecture.md does not name these folders: ${missing}")
endif()
