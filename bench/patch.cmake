tlx_bench(patch SOURCES ${PROJECT_SOURCE_DIR}/bench/patch_bench.cpp LIBS tolvaranix_agent)
