# The engine's share, download and search figures (bench/engine_bench.cpp).
add_executable(engine_bench
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_download_figures.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_search_figures.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_share_figures.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sync_timer.cpp)
target_include_directories(engine_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(engine_bench PRIVATE vorsel_engine)
add_test(NAME bench.engine COMMAND engine_bench)
set_tests_properties(bench.engine PROPERTIES LABELS bench TIMEOUT 900)
