# Helpers that give every subsystem folder the same shape:
#   tlx_module(<name> DIR <src/...> [DEPS <targets>...])   -> static library tolvaranix_<name>
#   tlx_test(<name> DIR <tests/...> [GROUP <g>] LIBS <targets>...)
#       -> one CTest entry <name>, running the tests of that folder; in program
#          tests_<g> with the other folders of its group, else in test_<name>
#   tlx_bench(<name> SOURCES ... LIBS ...)                  -> benchmark bench_<name>

# At -O3 GCC 12 reports warnings inside the standard library's own code
# (std::string's copies: -Wrestrict, -Wstringop-overflow, -Wstringop-overread,
# -Warray-bounds; std::optional's storage: -Wmaybe-uninitialized), known false
# positives of that compiler that inlining across the files of a batch brings
# out more often. They are left out of optimised builds only: the debug build
# checks all five, the sanitizer build all but the last.
set(TLX_RELEASE_NO_WARN -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds
    -Wno-maybe-uninitialized)
set(TLX_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
    "$<$<CONFIG:Release>:${TLX_RELEASE_NO_WARN}>")
# The sanitizer build is compiled with -Og (CMakePresets.json): it costs no
# more to compile than -O0 and the tests run a fifth faster. At -Og GCC 12
# reports -Wmaybe-uninitialized inside libstdc++'s own std::stop_source
# constructor (a false positive of that compiler), so that one warning is off
# there; the debug build keeps it.
# TLX_SANITIZED tells every unit that it is built for the sanitizers.
set(TLX_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -Wno-maybe-uninitialized -DTLX_SANITIZED=1)
# Test code (the programs and helpers declared under tests/) is built without
# the sanitizers' instrumentation: there it checks the test framework's macros
# and our fakes, not the program, and costs a third of each test unit's
# compile time. The product's own units, which the tests run, keep every ASan
# and UBSan check, and the ASan runtime still serves every allocation (leaks,
# double frees, checked memcpy and string calls).
# Test code carries no debug information either (a tenth of a test unit's
# compile time): its failures name their file and line through the test
# framework, and a sanitizer report still names the test's functions from the
# symbol table; the product's units keep their line tables.
set(TLX_SAN_TEST_FLAGS -fno-sanitize=all -g0)

# Unity batches: a few sources of one target compiled as one unit, so the
# headers they share are parsed and their templates generated once. Sources of
# one batch share a translation unit: names in anonymous namespaces and static
# functions must differ between the files of a target (for a test program, of
# every folder of its group), and a namespace-scope `using` (such as
# `using nlohmann::json;`) reaches the files batched after it.
option(TLX_UNITY "Compile the sources of each target in batches" OFF)
set(TLX_UNITY_BATCH 20 CACHE STRING "Sources per unity batch")

# The sanitized test programs are large (300 MB and more at -g1): mold links
# them fastest, LLVM's linker next; without either the default one is used.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold TLX_HAVE_MOLD)
if(TLX_HAVE_MOLD)
  set(TLX_LINKER mold)
else()
  check_linker_flag(CXX -fuse-ld=lld TLX_HAVE_LLD)
  if(TLX_HAVE_LLD)
    set(TLX_LINKER lld)
  endif()
endif()

# Xlib's macros (Status, None, Bool, ...) would rename our own types in the
# sources batched after it: a source that includes it is compiled alone.
function(tlx_unity_exclude_x11)
  foreach(src ${ARGN})
    if(src MATCHES "\\.(cpp|c)$" AND EXISTS ${src})
      file(STRINGS ${src} x11 REGEX "#include <(gdk/gdkx\\.h|X11/)")
      if(x11)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

function(tlx_apply_common target)
  # -pthread on every unit, not only those a library's flags reach: the
  # precompiled headers are refused by a unit whose _REENTRANT differs.
  target_compile_options(${target} PRIVATE ${TLX_WARNINGS} -pthread)
  if(TLX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TLX_UNITY_BATCH})
    # In a batch the sources are included files, where GCC warns of a class
    # using a type of the anonymous namespace: fine for a source file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    get_target_property(srcs ${target} SOURCES)
    tlx_unity_exclude_x11(${srcs})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND NOT TLX_TEST_CODE)
    # The program's C++ symbols are kept local by a version script (below),
    # which GNU ld applies also to those a shared library defines too; mold
    # still exports these.
    target_link_options(${target} PRIVATE -fuse-ld=bfd)
  elseif(TLX_LINKER)
    target_link_options(${target} PRIVATE -fuse-ld=${TLX_LINKER})
  endif()
  # WebKitGTK's link flags export every symbol of a program (for GModule
  # lookups we never make): no program exports them, which spares the linker
  # a dynamic table of every template. A linker still exports the C++
  # templates a shared library defines too; the product's programs keep even
  # those local, so the system's libraries bind to their own copies, never
  # to a sanitized program's instrumented ones (whose vptr checks would judge
  # the JavaScript engine's objects, built without type information). C
  # symbols (the C library's data, the sanitizers' own) stay as they are.
  if(type STREQUAL "EXECUTABLE")
    # Among the libraries, so it comes after the options that turn it on.
    target_link_libraries(${target} PRIVATE -Wl,--no-export-dynamic)
    if(NOT TLX_TEST_CODE)
      target_link_libraries(${target} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/program_symbols.map)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/program_symbols.map)
    endif()
  endif()
  # Optimised programs keep only the code they can reach: each function and
  # datum in a section of its own, the unreferenced ones dropped at the link
  # (a smaller program file, less of it mapped in a running window).
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-ffunction-sections -fdata-sections>)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-Wl,--gc-sections>)
  endif()
  if(TLX_SANITIZE)
    target_compile_options(${target} PRIVATE ${TLX_SAN_FLAGS})
    if(TLX_TEST_CODE)
      target_compile_options(${target} PRIVATE ${TLX_SAN_TEST_FLAGS})
    endif()
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# The test programs share one precompiled header (the test framework, JSON and
# fmt cost seconds in every test source), compiled once by a small program with
# the tests' flags. A source whose flags differ (GCC checks some macros and
# options) parses the headers as usual, so the warning about it stays off.
# Off by default: with GCC 12 a unit that loads this header (about 150 MB at
# -g1) compiles 3 to 4 s slower than one that parses the headers itself.
option(TLX_PCH "Precompile the headers common to the tests" OFF)

function(tlx_use_test_pch target)
  if(TLX_PCH)
    target_precompile_headers(${target} REUSE_FROM tlx_pch_tests)
    set_target_properties(${target} PROPERTIES PCH_WARN_INVALID OFF)
  endif()
endfunction()

# The product's modules share another one, much smaller (the JSON library,
# fmt and the standard library, about 120 MB at -g1): loading it saves each
# module unit more than a second of parsing. A unit whose flags differ parses
# the headers as usual.
option(TLX_PRODUCT_PCH "Precompile the headers common to the product's modules" OFF)

function(tlx_use_product_pch target)
  if(NOT TLX_PRODUCT_PCH)
    return()
  endif()
  if(NOT TARGET tlx_pch_product)
    # A static library, so its header is compiled as position-independent code like the modules.
    add_library(tlx_pch_product STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/product.cpp)
    tlx_apply_common(tlx_pch_product)
    target_link_libraries(tlx_pch_product PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(tlx_pch_product PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/product.hpp>)
  endif()
  target_precompile_headers(${target} REUSE_FROM tlx_pch_product)
  set_target_properties(${target} PROPERTIES PCH_WARN_INVALID OFF)
endfunction()

function(tlx_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${M_DIR})
  if(NOT EXISTS ${dir})
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(target tolvaranix_${name})
  # Our own modules that are not built yet are left out, so folders can land one by one.
  set(deps "")
  foreach(d ${M_DEPS})
    if(d MATCHES "^tolvaranix_" AND NOT TARGET ${d})
      continue()
    endif()
    list(APPEND deps ${d})
  endforeach()
  set(M_DEPS ${deps})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    tlx_apply_common(${target})
    tlx_use_product_pch(${target})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

function(tlx_test name)
  # SPLIT <name> <gtest filter>: the folder's tests that match run as a CTest
  # entry of their own, beside the others.
  cmake_parse_arguments(T "" "DIR;GROUP" "LIBS;SPLIT" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${T_DIR})
  if(NOT EXISTS ${dir})
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  foreach(lib ${T_LIBS})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  if(NOT TARGET tlx_test_main)
    add_library(tlx_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_main/test_main.cpp)
    tlx_apply_common(tlx_test_main)
    target_link_libraries(tlx_test_main PRIVATE GTest::gtest GTest::gmock)
  endif()
  if(T_GROUP)
    set(target tests_${T_GROUP})
  else()
    set(target test_${name})
  endif()
  if(NOT TARGET ${target})
    add_executable(${target})
    tlx_apply_common(${target})
    tlx_use_test_pch(${target})
    target_link_libraries(${target} PRIVATE tlx_test_main tolvaranix_testsupport GTest::gtest GTest::gmock)
    target_compile_definitions(${target} PRIVATE TLX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TLX_BINARY_DIR="${PROJECT_BINARY_DIR}")
    tlx_document_reader_beside(${target})
    if(TLX_UNITY)
      # Once every folder of the group is in (a deferred call's arguments are read then: EVAL fixes the name now).
      cmake_language(EVAL CODE "cmake_language(DEFER CALL tlx_balance_unity_batches [[${target}]])")
    endif()
  endif()
  target_sources(${target} PRIVATE ${srcs})
  if(TLX_UNITY)
    tlx_unity_exclude_x11(${srcs})
  endif()
  target_link_libraries(${target} PRIVATE ${T_LIBS})
  set_property(GLOBAL PROPERTY TLX_TEST_PROGRAM_${name} ${target})
  set(entries ${name})
  if(T_SPLIT)
    list(GET T_SPLIT 0 split_name)
    list(GET T_SPLIT 1 split_filter)
    add_test(NAME ${name} COMMAND ${target} --tlx_dir=${T_DIR} --gtest_brief=1 --gtest_filter=-${split_filter})
    add_test(NAME ${split_name} COMMAND ${target} --tlx_dir=${T_DIR} --gtest_brief=1 --gtest_filter=${split_filter})
    list(APPEND entries ${split_name})
  else()
    add_test(NAME ${name} COMMAND ${target} --tlx_dir=${T_DIR} --gtest_brief=1)
  endif()
  # Generous: a loaded CI machine runs the longest suites several times slower.
  set_tests_properties(${entries} PROPERTIES TIMEOUT 1800 ENVIRONMENT
    "TLX_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endfunction()

# The program that runs the tests of folder `name` (empty when it is not built).
function(tlx_test_program var name)
  get_property(target GLOBAL PROPERTY TLX_TEST_PROGRAM_${name})
  set(${var} ${target} PARENT_SCOPE)
endfunction()

# The tests of folder `name` run the helper programs listed: they are built
# first, and each one's path is the macro of its target's name in capitals
# (tlx_fake_mcp -> TLX_FAKE_MCP). DEFINES adds other definitions.
function(tlx_test_uses name)
  cmake_parse_arguments(U "" "" "PROGRAMS;DEFINES" ${ARGN})
  tlx_test_program(target ${name})
  if(NOT target)
    return()
  endif()
  foreach(program ${U_PROGRAMS})
    add_dependencies(${target} ${program})
    string(TOUPPER ${program} macro)
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
  endforeach()
  target_compile_definitions(${target} PRIVATE ${U_DEFINES})
endfunction()

# Batches of even size: 41 sources make three units of 14, not 20, 20 and 1.
function(tlx_balance_unity_batches target)
  get_target_property(srcs ${target} SOURCES)
  set(n 0)
  foreach(src ${srcs})
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(src MATCHES "\\.cpp$" AND NOT alone)
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  if(n GREATER 0)
    math(EXPR batches "(${n} + ${TLX_UNITY_BATCH} - 1) / ${TLX_UNITY_BATCH}")
    math(EXPR size "(${n} + ${batches} - 1) / ${batches}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

function(tlx_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  foreach(lib ${B_LIBS})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  set(target bench_${name})
  add_executable(${target} ${B_SOURCES})
  tlx_apply_common(${target})
  # A bench beside the tests' fakes: their file-local names may clash in one unit.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  tlx_document_reader_beside(${target})
endfunction()
