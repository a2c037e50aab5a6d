tlx_bench(store SOURCES ${PROJECT_SOURCE_DIR}/bench/store_bench.cpp LIBS tolvaranix_indexing)
