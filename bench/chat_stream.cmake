tlx_bench(chat_stream SOURCES ${PROJECT_SOURCE_DIR}/bench/chat_stream_bench.cpp LIBS tolvaranix_providers)
