# A network of many engines on one machine: connections, idle CPU and memory per engine, and
# a share, searches and downloads across it (VORSEL_BENCH_SCALE engines, 50 by default).
add_executable(scale_bench
  ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_bench_support.cpp)
target_include_directories(scale_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(scale_bench PRIVATE vorsel_engine)
add_test(NAME bench.scale COMMAND scale_bench)
set_tests_properties(bench.scale PROPERTIES LABELS bench TIMEOUT 900)
