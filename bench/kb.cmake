tlx_bench(kb SOURCES ${PROJECT_SOURCE_DIR}/bench/kb_bench.cpp LIBS tolvaranix_indexing)
if(TARGET bench_kb)
  # The fixed seal key of the tests.
  target_include_directories(bench_kb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
