tlx_bench(local_chat SOURCES ${PROJECT_SOURCE_DIR}/bench/local_chat_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/fake_http_server.cpp ${PROJECT_SOURCE_DIR}/tests/support/fake_model_server.cpp
          LIBS tolvaranix_local_chat GTest::gtest)
if(TARGET bench_local_chat)
  target_include_directories(bench_local_chat PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
