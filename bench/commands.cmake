# Window commands: an inline command through the page bridge and the access
# check, and a store listing while a 10 000-file folder sync runs.
tlx_bench(commands SOURCES ${PROJECT_SOURCE_DIR}/bench/commands_bench.cpp
  LIBS tolvaranix_commands tolvaranix_sync nlohmann_json::nlohmann_json Threads::Threads)
if(TARGET bench_commands)
  # The fixed seal key of the tests.
  target_include_directories(bench_commands PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
