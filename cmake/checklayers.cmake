# Refuses an include that runs the wrong way between the folders of src/.
# Every include of our own code names its folder ("link/link.h"), so the
# folder a file reaches into shows at the include line; each folder may reach
# only into the folders below it. Run as a build step (target layer_check):
#   cmake -DSOURCE_DIR=<repository> -P cmake/checklayers.cmake

cmake_policy(VERSION 3.25)

# folder -> the folders it may include from
set(allowed_base "")
set(allowed_protocol "")
set(allowed_link "base") # the epoll set's deadline and stop signals
set(allowed_widgets "")
set(allowed_window "widgets;link;protocol")
set(allowed_app "window;widgets;link;protocol")
set(allowed_sim "base;widgets;link;protocol")
set(allowed_marloctl "base;link;protocol")
set(allowed_bridge "base;link;protocol")

file(GLOB folders RELATIVE ${SOURCE_DIR}/src LIST_DIRECTORIES true ${SOURCE_DIR}/src/*)
set(faults "")
foreach(folder ${folders})
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${folder})
    continue()
  endif()
  if(NOT DEFINED allowed_${folder})
    string(APPEND faults "\n  src/${folder}: a folder with no place in the layers (add it to cmake/checklayers.cmake)")
    continue()
  endif()
  file(GLOB_RECURSE sources ${SOURCE_DIR}/src/${folder}/*.h ${SOURCE_DIR}/src/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/.*" "\\1" target "${line}")
      if(target STREQUAL folder OR NOT IS_DIRECTORY ${SOURCE_DIR}/src/${target})
        continue()
      endif()
      if(NOT target IN_LIST allowed_${folder})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
        set(may "${allowed_${folder}}")
        if(NOT may)
          set(may "nothing of ours")
        endif()
        string(APPEND faults "\n  ${shown}: ${line}  (src/${folder} may include from: ${may})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes that run the wrong way between the layers:${faults}")
endif()
