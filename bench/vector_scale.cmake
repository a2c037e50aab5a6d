tlx_bench(vector_scale SOURCES ${PROJECT_SOURCE_DIR}/bench/vector_scale_bench.cpp LIBS tolvaranix_store tolvaranix_ingest ZLIB::ZLIB)
