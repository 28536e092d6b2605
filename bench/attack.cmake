# An honest peer's download and stream from an engine under hostile floods, against the
# same figures unloaded, and the serving engine's memory against its budgets.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(attack_bench
    ${CMAKE_CURRENT_LIST_DIR}/attack_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/attack_floods.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_bench_support.cpp)
  target_include_directories(attack_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(attack_bench PRIVATE vorsel_engine libp2p libp2p_testing benchmark::benchmark)
  add_test(NAME bench.attack COMMAND attack_bench)
  set_tests_properties(bench.attack PROPERTIES LABELS bench TIMEOUT 900)
endif()
