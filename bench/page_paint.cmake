# First screen after the window maps; its own main (one process per run).
if(TARGET tolvaranix_commands)
  add_executable(bench_page_paint ${PROJECT_SOURCE_DIR}/bench/page_paint_bench.cpp)
  tlx_apply_common(bench_page_paint)
  target_include_directories(bench_page_paint PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_page_paint PRIVATE tolvaranix_commands)
endif()
