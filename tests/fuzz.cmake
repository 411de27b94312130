# Fuzz targets, replayed over their seed corpus as ordinary tests: each
# tests/fuzz/fuzz_NAME.cpp with the small replay main, run over
# tests/fuzz/corpus/NAME/. scripts/fuzz builds the same sources with libFuzzer.
file(GLOB marlo_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(marlo_fuzz_source ${marlo_fuzz_sources})
  get_filename_component(marlo_fuzz_target ${marlo_fuzz_source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" marlo_fuzz_corpus ${marlo_fuzz_target})
  add_executable(${marlo_fuzz_target} ${marlo_fuzz_source} fuzz/replay_main.cpp)
  target_link_libraries(${marlo_fuzz_target} PRIVATE protocol marlo_warnings)
  # Plain C++, no Qt: nothing for moc or uic to generate.
  set_target_properties(${marlo_fuzz_target} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  add_test(NAME ${marlo_fuzz_target}
           COMMAND ${marlo_fuzz_target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${marlo_fuzz_corpus})
  set_tests_properties(${marlo_fuzz_target} PROPERTIES TIMEOUT 60)
endforeach()
