tlx_bench(retrieval SOURCES ${PROJECT_SOURCE_DIR}/bench/retrieval_bench.cpp LIBS tolvaranix_store)
if(TARGET bench_retrieval)
  # The fixed seal key of the tests.
  target_include_directories(bench_retrieval PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
