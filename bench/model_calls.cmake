tlx_bench(model_calls SOURCES ${PROJECT_SOURCE_DIR}/bench/model_calls_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/fake_http_server.cpp ${PROJECT_SOURCE_DIR}/tests/support/fake_model_server.cpp
          LIBS tolvaranix_ollama GTest::gtest)
if(TARGET bench_model_calls)
  target_include_directories(bench_model_calls PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
