# Static review checklist over large diffs.
tlx_bench(records_checklist SOURCES ${PROJECT_SOURCE_DIR}/bench/records_checklist_bench.cpp LIBS tolvaranix_records)
