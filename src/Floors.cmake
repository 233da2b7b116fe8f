# The floors of src/: a room may include its own files and the rooms of lower floors, never a
# room of its own floor or one above. Run by the build (target check_floors) as
#   cmake -DSOURCE_DIR=<src> -P Floors.cmake
# and fails it, naming the file and the include, when an include points sideways or up, or when
# two files of one room include each other.

cmake_minimum_required(VERSION 3.25)

set(VARNEL_FLOORS
  "net storage compat"
  "config"
  "protocol"
  "accounts"
  "files"
  "chat news transfers services"
  "commands web"
  "server"
)

set(level 0)
foreach(floor IN LISTS VARNEL_FLOORS)
  string(REPLACE " " ";" rooms "${floor}")
  foreach(room IN LISTS rooms)
    set(floor_of_${room} ${level})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" room "${source}")
  if(NOT DEFINED floor_of_${room})
    continue() # files of src/ itself
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" target_room "${target}")
    if(NOT DEFINED floor_of_${target_room})
      continue() # a generated header or one of a library
    endif()
    if(target_room STREQUAL room)
      list(APPEND uses_${source} "${target}")
    elseif(NOT floor_of_${target_room} LESS floor_of_${room})
      list(APPEND faults "${source}: includes ${target} (${target_room} is not below ${room})")
    endif()
  endforeach()
endforeach()

foreach(source IN LISTS sources)
  foreach(used IN LISTS uses_${source})
    if(used STRLESS source AND "${source}" IN_LIST uses_${used})
      list(APPEND faults "${used} and ${source} include each other")
    endif()
  endforeach()
endforeach()

if(faults)
  list(REMOVE_DUPLICATES faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes that break the floors of src/:\n  ${text}")
endif()
