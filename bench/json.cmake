tlx_bench(json SOURCES ${PROJECT_SOURCE_DIR}/bench/json_bench.cpp LIBS tolvaranix_json)
