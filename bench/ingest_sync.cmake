# Ingestion and link sync: 10 000 small files into a grown database, the
# unchanged re-sync, and the host's part beside an embedding round trip.
tlx_bench(ingest_sync SOURCES ${PROJECT_SOURCE_DIR}/bench/ingest_sync_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_http_server.cpp ${PROJECT_SOURCE_DIR}/tests/support/fake_model_server.cpp
  LIBS tolvaranix_sync nlohmann_json::nlohmann_json GTest::gtest Threads::Threads)
if(TARGET bench_ingest_sync)
  target_include_directories(bench_ingest_sync PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
