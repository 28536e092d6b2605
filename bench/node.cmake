# The peer-to-peer node: chunk round-trip, chunks served per second to 1, 4 and 16 nodes,
# and Kademlia latency while serving at full rate.
add_executable(node_bench ${CMAKE_CURRENT_LIST_DIR}/node_bench.cpp)
target_link_libraries(node_bench PRIVATE vorsel_engine_dht)
add_test(NAME bench.node COMMAND node_bench)
set_tests_properties(bench.node PROPERTIES LABELS bench TIMEOUT 600)
# What an idle connected peer costs: heap per peer and TCP connections per peer at a hub that
# 16 nodes join.
add_executable(idle_peer_bench ${CMAKE_CURRENT_LIST_DIR}/idle_peer_bench.cpp)
target_link_libraries(idle_peer_bench PRIVATE vorsel_engine_dht)
add_test(NAME bench.idle_peer COMMAND idle_peer_bench)
set_tests_properties(bench.idle_peer PROPERTIES LABELS bench TIMEOUT 120)
