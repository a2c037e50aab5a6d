tlx_bench(store SOURCES ${PROJECT_SOURCE_DIR}/bench/store_bench.cpp LIBS tolvaranix_indexing)
if(TARGET bench_store)
  # The fixed seal key of the tests.
  target_include_directories(bench_store PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
