# The loopback streaming server: time to first byte, throughput against reading the store
# directly, many clients at once, and memory of a whole-file answer.
add_executable(streaming_bench ${CMAKE_CURRENT_LIST_DIR}/streaming_bench.cpp)
target_link_libraries(streaming_bench PRIVATE vorsel_engine_streaming)
add_test(NAME bench.streaming COMMAND streaming_bench)
set_tests_properties(bench.streaming PROPERTIES LABELS bench TIMEOUT 600)
