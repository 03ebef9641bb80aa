# The include check of the layers: every #include of a file under a folder of src/ names its own
# folder or one the layer table (layers.cmake) lets it use. Run as
#   cmake [-DQB_SRC=<folder holding the layer folders>] [-DQB_STAMP=<file>] -P check_layers.cmake
# QB_SRC is this script's folder by default; QB_STAMP is touched when the check passes. Every
# fault is listed, then the script fails.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")
if(NOT QB_SRC)
  set(QB_SRC "${CMAKE_CURRENT_LIST_DIR}")
endif()

qb_layer_table_errors(errors)
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${QB_SRC}" "${QB_SRC}/*")
foreach(folder IN LISTS entries)
  if(NOT IS_DIRECTORY "${QB_SRC}/${folder}")
    continue()
  endif()
  if(NOT folder IN_LIST QB_LAYERS)
    list(APPEND errors "${folder}/: a folder that is not in the layer table (src/layers.cmake)")
    continue()
  endif()
  set(allowed ${folder} ${QB_LAYER_USES_${folder}})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${QB_SRC}"
    "${QB_SRC}/${folder}/*.h" "${QB_SRC}/${folder}/*.hpp" "${QB_SRC}/${folder}/*.c"
    "${QB_SRC}/${folder}/*.cpp" "${QB_SRC}/${folder}/*.in")
  foreach(file IN LISTS files)
    file(STRINGS "${QB_SRC}/${file}" includes
      REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][A-Za-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "[<\"]([A-Za-z0-9_]+)/" _ "${line}")
      set(used "${CMAKE_MATCH_1}")
      if(used IN_LIST QB_LAYERS AND NOT used IN_LIST allowed)
        string(STRIP "${line}" line)
        list(JOIN QB_LAYER_USES_${folder} " " uses)
        if(NOT uses)
          set(uses "none")
        endif()
        list(APPEND errors "${file}: ${line}: ${folder} may use only ${uses}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "An include runs against the layers of src/:\n  ${text}")
endif()
if(QB_STAMP)
  file(TOUCH "${QB_STAMP}")
endif()
