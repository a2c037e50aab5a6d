tlx_bench(relay_dispatch SOURCES ${PROJECT_SOURCE_DIR}/bench/relay_dispatch_bench.cpp LIBS tolvaranix_relay_handlers)
if(TARGET bench_relay_dispatch)
  # The fixed seal key of the tests.
  target_include_directories(bench_relay_dispatch PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
