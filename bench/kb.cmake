tlx_bench(kb SOURCES ${PROJECT_SOURCE_DIR}/bench/kb_bench.cpp LIBS tolvaranix_indexing)
