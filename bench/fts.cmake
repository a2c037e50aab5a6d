# Full-text retrieval on the realistic corpus beside raw FTS5 on the same rows.
tlx_bench(fts SOURCES ${PROJECT_SOURCE_DIR}/bench/fts_bench.cpp LIBS tolvaranix_store tolvaranix_ingest ZLIB::ZLIB)
if(TARGET bench_fts)
  # The fixed seal key of the tests.
  target_include_directories(bench_fts PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
