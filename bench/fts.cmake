# Full-text retrieval on the realistic corpus beside raw FTS5 on the same rows.
tlx_bench(fts SOURCES ${PROJECT_SOURCE_DIR}/bench/fts_bench.cpp LIBS tolvaranix_store tolvaranix_ingest ZLIB::ZLIB)
