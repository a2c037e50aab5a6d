tlx_bench(relay_dispatch SOURCES ${PROJECT_SOURCE_DIR}/bench/relay_dispatch_bench.cpp LIBS tolvaranix_relay_handlers)
