# The host's memory while its page's web process is stopped under a flood of
# progress; needs a display (run under scripts/test-env), ten minutes by default.
tlx_bench(stopped_page SOURCES ${PROJECT_SOURCE_DIR}/bench/stopped_page_bench.cpp
  LIBS tolvaranix_commands nlohmann_json::nlohmann_json Threads::Threads)
if(TARGET bench_stopped_page)
  target_include_directories(bench_stopped_page PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
