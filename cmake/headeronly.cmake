# CLI11 and nlohmann/json: header-only Debian packages (libcli11-dev,
# nlohmann-json3-dev) in /usr/include, as interface targets `marlo_cli11` and
# `marlo_json`. A cross build must not search /usr/include (glibc's headers
# would shadow the target's), so each is reached through a folder that holds a
# link to it alone.
find_path(MARLO_CLI11_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
find_path(MARLO_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT MARLO_CLI11_DIR OR NOT MARLO_JSON_DIR)
  message(FATAL_ERROR "CLI11 and nlohmann/json are needed (Debian: libcli11-dev nlohmann-json3-dev)")
endif()

function(marlo_header_only_target target dir folder)
  set(headers ${PROJECT_BINARY_DIR}/headeronly/${target})
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK ${dir}/${folder} ${headers}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${headers})
endfunction()

marlo_header_only_target(marlo_cli11 ${MARLO_CLI11_DIR} CLI)
marlo_header_only_target(marlo_json ${MARLO_JSON_DIR} nlohmann)
