tlx_bench(extraction SOURCES ${PROJECT_SOURCE_DIR}/bench/extraction_bench.cpp LIBS tolvaranix_ingest tolvaranix_document_reader)
if(TARGET bench_extraction)
  # The PDF fixtures of the tests, and the committed French scan.
  target_include_directories(bench_extraction PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_extraction PRIVATE TLX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
