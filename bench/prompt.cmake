tlx_bench(prompt SOURCES ${PROJECT_SOURCE_DIR}/bench/prompt_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/fake_http_server.cpp ${PROJECT_SOURCE_DIR}/tests/support/fake_model_server.cpp
          LIBS tolvaranix_chat_prompt GTest::gtest)
if(TARGET bench_prompt)
  target_include_directories(bench_prompt PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
