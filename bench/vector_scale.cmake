tlx_bench(vector_scale SOURCES ${PROJECT_SOURCE_DIR}/bench/vector_scale_bench.cpp LIBS tolvaranix_store tolvaranix_ingest ZLIB::ZLIB)
if(TARGET bench_vector_scale)
  # The fixed seal key of the tests.
  target_include_directories(bench_vector_scale PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
