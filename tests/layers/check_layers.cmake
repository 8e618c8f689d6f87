# check_layers.cmake -- fails when a source under src/ includes the header of a layer above its
# own. Run as: cmake -DSOURCE_DIR=<repository> -P check_layers.cmake
#
# Layers, lowest first: platform and codec (each on its own), the stub images (on their own),
# the driver's shared base, archive, commands, and the entry (driver/main.cpp and the dispatch),
# which may include anything.

# The layer of a path relative to src/, such as "driver/errors.h".
function(layer_of path out)
  if(path MATCHES "^driver/(main\\.cpp|dispatch\\.cpp|dispatch\\.h)$")
    set(${out} entry PARENT_SCOPE)
  elseif(path MATCHES "^(platform|codec|sfx|driver|archive|commands)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} unknown PARENT_SCOPE)
  endif()
endfunction()

# What each layer may include besides its own headers.
set(allowed_platform "")
set(allowed_codec "")
set(allowed_sfx "")
set(allowed_driver platform codec)
set(allowed_archive platform codec driver)
set(allowed_commands platform codec driver archive sfx)
set(allowed_entry platform codec driver archive sfx commands)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src
     ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.inc)
set(violations 0)
foreach(source ${sources})
  layer_of(${source} from)
  if(from STREQUAL "unknown")
    message(SEND_ERROR "${source}: in no layer; add its folder to tests/layers/check_layers.cmake")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    # Includes without a folder (generated files, .inc beside the source) stay in the layer.
    if(NOT header MATCHES "/")
      continue()
    endif()
    layer_of(${header} to)
    if(to STREQUAL from)
      continue()
    endif()
    list(FIND allowed_${from} ${to} found)
    if(found EQUAL -1)
      message(SEND_ERROR "${source} (${from}) includes ${header} (${to}), a layer it may not use")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()
list(LENGTH sources count)
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the layers")
endif()
message(STATUS "Layers: ${count} sources include only their own layer or those below")
