# Desktop shell: embedded page size, serving costs, and (with the test-only probe and a
# virtual X server) cold start to the page's first answered bridge call.
if(TARGET vorsel_desktop_shell_core AND TARGET vorsel_desktop_assets)
  add_executable(desktop_bench ${CMAKE_CURRENT_LIST_DIR}/desktop_bench.cpp)
  target_link_libraries(desktop_bench PRIVATE vorsel_desktop_shell_core vorsel_desktop_assets)
  find_program(VORSEL_BENCH_XVFB_RUN xvfb-run)
  if(TARGET shell_probe AND VORSEL_BENCH_XVFB_RUN)
    target_compile_definitions(desktop_bench PRIVATE
      VORSEL_SHELL_PROBE="$<TARGET_FILE:shell_probe>" VORSEL_XVFB_RUN="${VORSEL_BENCH_XVFB_RUN}")
    add_dependencies(desktop_bench shell_probe)
  endif()
  add_test(NAME bench.desktop COMMAND desktop_bench)
  set_tests_properties(bench.desktop PROPERTIES LABELS bench TIMEOUT 300)
endif()
