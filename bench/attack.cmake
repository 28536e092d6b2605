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
  # CI measures every scenario in 2 rounds (each still against its own round's unloaded
  # figure, the ratio the mean of the two with its range); VORSEL_BENCH_ATTACK_ROUNDS=3 at
  # ctest time gives the program's own 3.
  add_test(NAME bench.attack COMMAND sh -c "exec \"$0\" --rounds \"\${VORSEL_BENCH_ATTACK_ROUNDS:-2}\"" $<TARGET_FILE:attack_bench>)
  set_tests_properties(bench.attack PROPERTIES LABELS bench TIMEOUT 900)
endif()
