# Build speed, applied to every target once they all exist (vorsel_tune_targets at the end of
# the top-level CMakeLists.txt).
#
# - Test code (targets that link GoogleTest, and the fixtures and helper programs only tests
#   use, VORSEL_TEST_SUPPORT_TARGETS below) is compiled at -Og in Release: the code under test
#   keeps its -O3. The tests' own coroutines build in about a third less time than at -O1
#   (measured over a build's test objects on two cores; -O1 itself takes a third less than
#   -O3), and the Release tests take no longer to run.
# - With clang, one precompiled header of the standard library, Asio's coroutine core,
#   nlohmann::json and GoogleTest serves every C++ target: it halves the parse of a typical
#   file. Two copies are built, since the libraries carry coverage instrumentation in the fuzz
#   configuration and the programs do not. With g++ it does not pay, test files included: its
#   header of these headers is 190 MB and takes about 2 s to load, as long as a test file
#   spends parsing the part of them it uses, and most of a test file's time goes to
#   instantiating and generating its coroutines. So g++ builds go without.
# - Unity builds of the libraries (VORSEL_UNITY_BATCH above 1): a library's sources are
#   compiled a few at a time through generated files that include them, so the heavy headers
#   (Asio, Beast, protobuf, spdlog) are parsed once per batch instead of once per file; with
#   g++ -O3, parsing is about half of a library file's cost. The generated files name their
#   sources relative to themselves, so their bytes, and the compiler cache's keys, are the same
#   in every clone. A source that cannot share a unit with its neighbours (a file-local name
#   that another file of the library uses too) is listed in VORSEL_UNITY_ALONE below or given
#   the source property VORSEL_NO_UNITY. Test programs of several files are compiled in
#   batches too (VORSEL_UNITY_TESTS): for a test file, parsing is most of the cost, so one
#   unit of the yamux tests takes 27 CPU s where its four files take 50, the shell's eight 15
#   where they take 30. For it, no two files of a program define the same file-local name.

set(VORSEL_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <system_error> <unordered_map> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)

# Measured on libp2p_kad with g++ -O3, batches of 8 take 42% less time. With g++, batches of
# 16 cut a cold Release build on two cores by another 11% (986 s to 874 s); with clang (the
# sanitizer build, -O0) they gain nothing, so it keeps 8.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(vorsel_unity_default 16)
else()
  set(vorsel_unity_default 8)
endif()
set(VORSEL_UNITY_BATCH ${vorsel_unity_default} CACHE STRING "Most sources of a library compiled as one unit (1: no unity build)")
# A tree holding the default of an earlier configure (1 when unity builds were off by default,
# or an earlier batch size) follows today's, so every tree compiles the same units and a name
# clash shows in all of them. (A fresh tree has no cache version yet, and keeps a value given
# on the command line.)
if(DEFINED CACHE{CMAKE_CACHE_MAJOR_VERSION})
  if(DEFINED CACHE{VORSEL_UNITY_BATCH_DEFAULT})
    set(vorsel_unity_earlier "$CACHE{VORSEL_UNITY_BATCH_DEFAULT}")
  else()
    set(vorsel_unity_earlier 1)
  endif()
  if("$CACHE{VORSEL_UNITY_BATCH}" STREQUAL "${vorsel_unity_earlier}")
    set_property(CACHE VORSEL_UNITY_BATCH PROPERTY VALUE ${vorsel_unity_default})
  endif()
endif()
set(VORSEL_UNITY_BATCH_DEFAULT ${vorsel_unity_default} CACHE INTERNAL "The default VORSEL_UNITY_BATCH had at the last configure")

# Sources (relative to the top folder) that give a file-local name (kLog, trim, a helper) a
# meaning of its own which a neighbour in their library gives it too: compiled alone. A source
# may also carry the VORSEL_NO_UNITY property where its library is made.
set(VORSEL_UNITY_ALONE
  engine/src/lib/service/share_records.cpp
  engine/src/streaming/http_server.cpp
  engine/src/streaming/manifest_fetch.cpp
  engine/src/streaming/read_ahead.cpp
  engine/src/streaming/stream_endpoint.cpp)

# Targets that only tests need, though they do not link GoogleTest themselves: compiled as
# test code. The two benchmarks that link a fixture (relay, dcutr) use it to start the js
# peer and the network namespaces; what they time runs in the libraries and in dcutr_node,
# which keep the program's flags.
set(VORSEL_TEST_SUPPORT_TARGETS
  interop_fixture bootstrap_fixture vorsel_netns_lab netns_peer
  vorsel_web_harness_lib vorsel-web-harness)

# Test programs compiled in unity batches like the libraries: every one of several files. A
# file added to one of them keeps its helpers' names apart from its neighbours' (or puts them
# into a namespace of a name of its own); a new program of several files belongs here too.
set(VORSEL_UNITY_TESTS
  libp2p_crypto_tests libp2p_noise_tests libp2p_yamux_tests libp2p_relay_tests libp2p_dcutr_tests
  vorsel_desktop_shell_tests vorsel_desktop_commands_tests libp2p_core_tests vorsel_engine_core_tests
  libp2p_multistream_tests libp2p_swarm_tests libp2p_identify_tests libp2p_autonat_tests
  libp2p_request_response_tests libp2p_gossipsub_tests libp2p_rendezvous_tests libp2p_kad_tests
  vorsel_engine_streaming_tests vorsel_engine_gossip_tests vorsel_engine_service_tests
  vorsel_engine_chunk_tests vorsel_engine_dht_tests vorsel_engine_dht_network_tests
  vorsel_desktop_config_tests)

set(VORSEL_USE_PCH OFF)
if(VORSEL_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VORSEL_USE_PCH ON)
  # Users name only the header (-include); clang's driver then takes the .pch beside it.
  # That path the compiler cache rewrites relative to the clone, where CMake's -Xclang form
  # would put this clone's absolute path into every key. Set before any target exists.
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
endif()

# <dir> and every folder below it.
function(vorsel_collect_directories dir out)
  set(all ${dir})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vorsel_collect_directories(${sub} below)
    list(APPEND all ${below})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# All buildsystem targets defined in <dir> and below.
function(vorsel_collect_targets dir out)
  vorsel_collect_directories(${dir} dirs)
  set(all "")
  foreach(d IN LISTS dirs)
    get_property(here DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${here})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(vorsel_has_cxx_sources target out)
  get_target_property(sources ${target} SOURCES)
  set(${out} OFF PARENT_SCOPE)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(vorsel_links_gtest target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(${out} OFF PARENT_SCOPE)
  if(libs AND (GTest::gtest IN_LIST libs OR GTest::gmock IN_LIST libs))
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# Replaces the C++ sources of <target> by generated files that include up to VORSEL_UNITY_BATCH
# of them each. Generated sources and sources with flags of their own stay as they are.
function(vorsel_unity_target target)
  if(VORSEL_UNITY_BATCH LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(members)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$" OR src MATCHES "^\\$<")
      continue()
    endif()
    if(IS_ABSOLUTE ${src})
      set(abs ${src})
    else()
      set(abs ${src_dir}/${src})
    endif()
    file(RELATIVE_PATH rel_to_top ${CMAKE_SOURCE_DIR} ${abs})
    set(alone OFF)
    if(rel_to_top IN_LIST VORSEL_UNITY_ALONE)
      set(alone ON)
    endif()
    foreach(prop GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES VORSEL_NO_UNITY)
      get_source_file_property(value ${abs} TARGET_DIRECTORY ${target} ${prop})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(NOT alone)
      list(APPEND members ${abs})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # Batches of even size, in the order the target lists its sources.
  math(EXPR batches "(${count} + ${VORSEL_UNITY_BATCH} - 1) / ${VORSEL_UNITY_BATCH}")
  set(unity_dir ${CMAKE_BINARY_DIR}/unity)
  set(index 0)
  set(generated)
  foreach(batch RANGE 1 ${batches})
    math(EXPR end "(${count} * ${batch}) / ${batches}")
    set(content "// Generated: sources of ${target} compiled as one unit.\n")
    while(index LESS end)
      list(GET members ${index} abs)
      file(RELATIVE_PATH rel ${unity_dir} ${abs})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR index "${index} + 1")
    endwhile()
    set(file ${unity_dir}/${target}_${batch}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
    list(APPEND generated ${file})
  endforeach()
  # The target keeps its other sources; the members are compiled through the batches only.
  set(kept)
  foreach(src IN LISTS sources)
    if(IS_ABSOLUTE ${src} OR src MATCHES "^\\$<")
      set(abs ${src})
    else()
      set(abs ${src_dir}/${src})
    endif()
    if(NOT abs IN_LIST members)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${generated})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes the included sources for headers and warns of every file-local type that a
    # type of theirs holds, which is right in a source of its own.
    set_source_files_properties(${generated} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

function(vorsel_tune_targets dir)
  vorsel_collect_targets(${dir} targets)
  set(use_pch ${VORSEL_USE_PCH})
  if(use_pch)
    # What the libraries link and what the programs link, so the headers resolve alike.
    set(pch_libs Boost::headers OpenSSL::Crypto nlohmann_json::nlohmann_json)
    set(headers ${VORSEL_PCH_HEADERS})
    if(TARGET GTest::gtest)
      list(APPEND pch_libs GTest::gtest GTest::gmock)
    else()
      list(REMOVE_ITEM headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    set(pch_stub ${CMAKE_BINARY_DIR}/vorsel_pch_stub.cpp)
    file(CONFIGURE OUTPUT ${pch_stub} CONTENT "// Holds the shared precompiled header.\n")
    add_library(vorsel_pch_library STATIC ${pch_stub})
    add_library(vorsel_pch_program OBJECT ${pch_stub})
    set(sums)
    foreach(holder vorsel_pch_library vorsel_pch_program)
      target_link_libraries(${holder} PRIVATE ${pch_libs})
      target_precompile_headers(${holder} PRIVATE ${headers})
      target_compile_options(${holder} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Xclang -fno-pch-timestamp>)
      # The .pch holds this clone's paths, so its bytes differ from clone to clone. Its
      # checksum file (which ccache hashes in its place, pch_external_checksum) is made of
      # what the header expands to, the same wherever the clone is.
      set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/${holder}.dir)
      add_custom_command(
        OUTPUT ${dir}/cmake_pch.hxx.pch.sum
        COMMAND sh -c "{ '${CMAKE_CXX_COMPILER}' --version; '${CMAKE_CXX_COMPILER}' -std=c++2b -pthread -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_BOOST_DATE_TIME -E -P -x c++ cmake_pch.hxx; } | sha256sum > cmake_pch.hxx.pch.sum"
        DEPENDS ${dir}/cmake_pch.hxx.pch
        WORKING_DIRECTORY ${dir}
        COMMENT "Checksum of the precompiled header of ${holder}"
        VERBATIM)
      list(APPEND sums ${dir}/cmake_pch.hxx.pch.sum)
    endforeach()
    add_custom_target(vorsel_pch_sums DEPENDS ${sums})
  endif()

  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    vorsel_has_cxx_sources(${target} has_cxx)
    if(NOT has_cxx)
      continue()
    endif()
    if(type STREQUAL "STATIC_LIBRARY" OR target IN_LIST VORSEL_UNITY_TESTS)
      vorsel_unity_target(${target})
    endif()
    vorsel_links_gtest(${target} is_test)
    if(target IN_LIST VORSEL_TEST_SUPPORT_TARGETS)
      set(is_test ON)
    endif()
    if(is_test AND CMAKE_BUILD_TYPE STREQUAL "Release")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Og>)
    endif()
    if(use_pch)
      if(type STREQUAL "STATIC_LIBRARY")
        target_precompile_headers(${target} REUSE_FROM vorsel_pch_library)
      else()
        target_precompile_headers(${target} REUSE_FROM vorsel_pch_program)
      endif()
      add_dependencies(${target} vorsel_pch_sums)
    endif()
  endforeach()
endfunction()
