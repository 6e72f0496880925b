# Replays what the fuzz targets found, as ordinary tests: each fuzz_*.cpp is built with
# ReplayMain.cpp instead of libFuzzer (any compiler, any build type, under the build's own
# sanitizers), and one test per target runs every input of fuzz/corpus/<target>,
# fuzz/seeds/<target> and fuzz/regressions/<target> once. No campaign runs here.
# Included from tests/CMakeLists.txt.
set(_fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
file(GLOB _fuzz_srcs CONFIGURE_DEPENDS ${_fuzz_dir}/fuzz_*.cpp)
foreach(_src ${_fuzz_srcs})
  get_filename_component(_name ${_src} NAME_WE)
  add_executable(replay_${_name} ${_src} ${_fuzz_dir}/ReplayMain.cpp)
  target_compile_definitions(replay_${_name} PRIVATE FA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(replay_${_name} PRIVATE FilterAction)
  if(_name STREQUAL "fuzz_scan" OR _name STREQUAL "fuzz_archive")
    target_link_libraries(replay_${_name} PRIVATE gateway)
  endif()
  add_test(NAME fuzz_replay.${_name}
           COMMAND replay_${_name} ${_fuzz_dir}/corpus/${_name} ${_fuzz_dir}/seeds/${_name}
                   ${_fuzz_dir}/regressions/${_name})
  set_tests_properties(fuzz_replay.${_name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
