# The fake cloud backend of the tests is compiled in: release builds have no test support library.
tlx_bench(relay SOURCES ${PROJECT_SOURCE_DIR}/bench/relay_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_backend/fake_relay_backend.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_backend/test_certs.cpp
  LIBS tolvaranix_relay_session tolvaranix_relay_handlers tolvaranix_store Boost::headers OpenSSL::SSL
  # The fake backend reports stuck work by the running test's name.
  GTest::gtest)
if(TARGET bench_relay)
  target_include_directories(bench_relay PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
# The cloud side of the latency benchmarks, in a process of its own.
if(TARGET bench_relay)
  # With the host's own frame masking, and nothing else of the host.
  add_executable(bench_relay_peer ${PROJECT_SOURCE_DIR}/bench/relay_peer.cpp
    ${PROJECT_SOURCE_DIR}/src/relay/session/ws_frames.cpp)
  tlx_apply_common(bench_relay_peer)
  target_include_directories(bench_relay_peer PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_relay_peer PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  add_dependencies(bench_relay bench_relay_peer)
endif()
