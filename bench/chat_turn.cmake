tlx_bench(chat_turn SOURCES ${PROJECT_SOURCE_DIR}/bench/chat_turn_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/fake_http_server.cpp ${PROJECT_SOURCE_DIR}/tests/support/fake_model_server.cpp
          LIBS tolvaranix_chat_turn GTest::gtest)
if(TARGET bench_chat_turn)
  target_include_directories(bench_chat_turn PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
