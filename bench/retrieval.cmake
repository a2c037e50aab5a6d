tlx_bench(retrieval SOURCES ${PROJECT_SOURCE_DIR}/bench/retrieval_bench.cpp LIBS tolvaranix_store)
