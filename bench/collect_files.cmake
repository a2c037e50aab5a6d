# Collection of a linked folder's candidate files over a 100 000-file tree.
tlx_bench(collect_files SOURCES ${PROJECT_SOURCE_DIR}/bench/collect_files_bench.cpp LIBS tolvaranix_sync)
