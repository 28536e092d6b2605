# vorsel_proto(<target> <file.proto>...): generates lite C++ for the files (paths relative
# to the current source dir) into the build tree, so they are included as
# "libp2p/<folder>/<name>.pb.h", and adds them to <target>.
function(vorsel_proto target)
  foreach(proto IN LISTS ARGN)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(out_cc ${CMAKE_BINARY_DIR}/gen/${stem}.pb.cc)
    set(out_h ${CMAKE_BINARY_DIR}/gen/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
      COMMAND protobuf::protoc --cpp_out=lite:${CMAKE_BINARY_DIR}/gen -I ${CMAKE_SOURCE_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out_cc})
    # Generated code is not ours to warn about.
    set_source_files_properties(${out_cc} PROPERTIES COMPILE_OPTIONS "-w")
  endforeach()
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/gen)
endfunction()

# vorsel_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds]): a GoogleTest
# executable registered with CTest; each test may run 300 s unless TIMEOUT says otherwise.
# In the sanitizer configuration, tests with a label of VORSEL_SANITIZE_SKIPPED_LABELS are not
# built at all: the js-libp2p interop runs, the page and the window are tested in Release.
set(VORSEL_SANITIZE_SKIPPED_LABELS interop web desktop bench)
function(vorsel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VORSEL_SANITIZE)
    foreach(label IN LISTS T_LABELS)
      if(label IN_LIST VORSEL_SANITIZE_SKIPPED_LABELS)
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# vorsel_fuzz(<name> SOURCES ... LIBS ... CORPUS <dir>): a libFuzzer target, built only in
# the fuzz configuration. Its committed seed corpus (<dir>, relative to the current source
# dir) is replayed as a CTest regression, followed by a short fuzzing run. The tests are
# added by vorsel_add_fuzz_tests, all in one folder of the build tree, so a CTest run of
# that folder alone keeps its own results beside a run of the other tests.
function(vorsel_fuzz name)
  if(NOT VORSEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VORSEL_FUZZ_TESTS ${name} ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
endfunction()

# The tests of every vorsel_fuzz target, in the current folder.
function(vorsel_add_fuzz_tests)
  get_property(pairs GLOBAL PROPERTY VORSEL_FUZZ_TESTS)
  while(pairs)
    list(POP_FRONT pairs name corpus)
    add_test(NAME fuzz.${name}.corpus COMMAND ${name} -runs=0 ${corpus})
    # A brief run from the seeds; new inputs go to a scratch folder, never to the tree.
    add_test(NAME fuzz.${name}.run
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              ${CMAKE_SOURCE_DIR}/scripts/fuzz-run.sh $<TARGET_FILE:${name}> ${corpus} 10)
    set_tests_properties(fuzz.${name}.corpus fuzz.${name}.run PROPERTIES LABELS fuzz TIMEOUT 120)
  endwhile()
endfunction()
