# Start of the shipped program to its first painted frame, beside a bare
# GTK + WebKitGTK program; each a process of its own, watched through the X server.
if(TARGET tolvaranix-host)
  add_executable(bench_bare_window ${PROJECT_SOURCE_DIR}/bench/bare_window.c)
  tlx_apply_common(bench_bare_window)
  target_link_libraries(bench_bare_window PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)

  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(bench_first_paint ${PROJECT_SOURCE_DIR}/bench/first_paint_bench.cpp)
  tlx_apply_common(bench_first_paint)
  target_link_libraries(bench_first_paint PRIVATE PkgConfig::X11 fmt::fmt)
  target_compile_definitions(bench_first_paint PRIVATE TLX_HOST_PROGRAM="$<TARGET_FILE:tolvaranix-host>"
    TLX_BARE_PROGRAM="$<TARGET_FILE:bench_bare_window>")
  add_dependencies(bench_first_paint tolvaranix-host bench_bare_window)
endif()
