# An inline command from the real window's page (WebKitGTK) to the host and
# back; needs a display (run under scripts/test-env).
tlx_bench(commands_window SOURCES ${PROJECT_SOURCE_DIR}/bench/commands_window_bench.cpp
  LIBS tolvaranix_commands nlohmann_json::nlohmann_json Threads::Threads)
if(TARGET bench_commands_window)
  target_include_directories(bench_commands_window PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
