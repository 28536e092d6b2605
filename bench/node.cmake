# The peer-to-peer node: chunk round-trip, chunks served per second to 1, 4 and 16 nodes,
# and Kademlia latency while serving at full rate.
add_executable(node_bench ${CMAKE_CURRENT_LIST_DIR}/node_bench.cpp)
target_link_libraries(node_bench PRIVATE vorsel_engine_dht)
add_test(NAME bench.node COMMAND node_bench)
set_tests_properties(bench.node PROPERTIES LABELS bench TIMEOUT 600)
# What an idle connected peer costs: heap and RSS per peer and TCP connections per peer at a
# hub that 16 nodes join, against libtorrent's RSS per connected idle peer in the same run.
find_program(VORSEL_BENCH_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VORSEL_BENCH_PYTHON)
  set(VORSEL_BENCH_PYTHON "")
endif()
add_executable(idle_peer_bench ${CMAKE_CURRENT_LIST_DIR}/idle_peer_bench.cpp)
target_include_directories(idle_peer_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(idle_peer_bench PRIVATE vorsel_engine_dht nlohmann_json::nlohmann_json)
# Debian's interpreter: python3-libtorrent is built for it.
target_compile_definitions(idle_peer_bench PRIVATE
  VORSEL_BENCH_PYTHON="${VORSEL_BENCH_PYTHON}"
  VORSEL_LIBTORRENT_IDLE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/libtorrent_idle_peers.py")
add_test(NAME bench.idle_peer COMMAND idle_peer_bench)
set_tests_properties(bench.idle_peer PROPERTIES LABELS bench TIMEOUT 120)
