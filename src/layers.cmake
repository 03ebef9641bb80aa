# The folders of src/ from the bottom up, and the folders each one may use: include from, and
# link the targets of. A folder never uses one above it in this order; the direction runs
#   main, devbackend → commands → caret, api, updater → app → settings, config, shell, platform
#   → common
# Read by src/CMakeLists.txt (the link check at configure time) and by
# src/check_layers.cmake (the include check of the build, and of CTest through tests/layers).
set(QB_LAYERS common shell platform settings config app caret api updater commands main devbackend)

set(_qb_base settings config shell platform common)
set(QB_LAYER_USES_common "")
set(QB_LAYER_USES_platform common)
set(QB_LAYER_USES_shell common)
set(QB_LAYER_USES_settings common)
set(QB_LAYER_USES_config shell common)
set(QB_LAYER_USES_app ${_qb_base})
set(QB_LAYER_USES_caret app ${_qb_base})
set(QB_LAYER_USES_api app ${_qb_base})
set(QB_LAYER_USES_updater app ${_qb_base})
set(QB_LAYER_USES_commands caret api updater app ${_qb_base})
set(QB_LAYER_USES_main commands caret api updater app ${_qb_base})
# The development backend: a program of its own, a stand-in for the backend service; its tests
# drive it through the backend client.
set(QB_LAYER_USES_devbackend api app ${_qb_base})
unset(_qb_base)

# qb_layer_table_errors(<out>): the table's own faults (a folder that uses itself, one above it
# or one that is not in the table), one message each.
function(qb_layer_table_errors out)
  set(errors "")
  set(below "")
  foreach(layer IN LISTS QB_LAYERS)
    foreach(used IN LISTS QB_LAYER_USES_${layer})
      if(NOT used IN_LIST below)
        list(APPEND errors "layer table: ${layer} uses ${used}, which is not below it")
      endif()
    endforeach()
    list(APPEND below ${layer})
  endforeach()
  set(${out} "${errors}" PARENT_SCOPE)
endfunction()
