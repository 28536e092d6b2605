# Transfers between engines against references from the same run (Google Benchmark):
# downloads against libtorrent and the growth of their cost with the file's size, streaming
# from a remote engine against the local store, and a share in a network of 12 engines
# against cp + b3sum. The large file is VORSEL_BENCH_BIG_MIB MiB (64 unless set); the full
# figures: VORSEL_BENCH_BIG_MIB=240 ctest --test-dir build/release -L bench -V -R 'bench.(download|stream_remote|share_network)'
# (VORSEL_BENCH_CPUS=4-7 pins a benchmark and the processes it starts to those CPUs; the
# download also runs on two of them; its system calls are counted where `perf stat` can.)
find_package(benchmark REQUIRED)
find_program(VORSEL_BENCH_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VORSEL_BENCH_PYTHON)
  set(VORSEL_BENCH_PYTHON "")
endif()

foreach(name download_bench stream_remote_bench share_network_bench)
  add_executable(${name}
    ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_bench_support.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE vorsel_engine benchmark::benchmark nlohmann_json::nlohmann_json)
endforeach()
# The downloader's watch (memory, system calls) and its timed fsync.
target_sources(download_bench PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/downloader_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_timer.cpp)
# Debian's interpreter: python3-libtorrent is built for it.
target_compile_definitions(download_bench PRIVATE
  VORSEL_BENCH_PYTHON="${VORSEL_BENCH_PYTHON}"
  VORSEL_LIBTORRENT_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/libtorrent_download.py")

add_test(NAME bench.download COMMAND download_bench)
add_test(NAME bench.stream_remote COMMAND stream_remote_bench)
add_test(NAME bench.share_network COMMAND share_network_bench)
set_tests_properties(bench.download bench.stream_remote bench.share_network PROPERTIES LABELS bench TIMEOUT 900)
