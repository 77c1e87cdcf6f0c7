# Shared build helpers.

# Standalone Asio with coroutines. Measured here, a precompiled header of all of Asio made the
# translation units slower, not faster (each loads the whole image), so none is used.
add_library(velmaridon_asio INTERFACE)
# Asio picks its coroutine frame allocator from whichever headers came first; pin it so that
# every file allocates and frees frames the same way.
target_compile_definitions(velmaridon_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Asio keeps freed operation and coroutine-frame blocks per thread for reuse, two of each kind
# by default: the one runtime worker has more of them in flight at once (a socket wait and a
# timer per loop and stream, a frame per nested read), so that with two slots most frees
# missed the cache and the next wait or frame came from the heap. Every file that compiles
# Asio comes through this target, so the thread's cache has one layout everywhere.
target_compile_definitions(velmaridon_asio INTERFACE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=32)
target_link_libraries(velmaridon_asio INTERFACE Threads::Threads)
# GCC 12 takes the operator new and operator delete of Asio's coroutine frames
# (awaitable_frame_base, through aligned_new and aligned_delete) for a mismatched
# pair at every coroutine's end: a known false positive of that compiler with
# coroutines, not a fault of the frames. Only what compiles Asio, and only with
# GCC 12, goes without that one warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(velmaridon_asio INTERFACE -Wno-mismatched-new-delete)
endif()

# velmaridon_module(<name> SOURCES ... DEPS ... [ASIO])
# One static library per module, velmaridon_<name>, with src/ as include root.
function(velmaridon_module name)
  cmake_parse_arguments(M "ASIO" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    set(M_SOURCES ${CMAKE_SOURCE_DIR}/cmake/asio_pch.cpp)
  endif()
  add_library(velmaridon_${name} STATIC ${M_SOURCES})
  target_include_directories(velmaridon_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velmaridon_${name} PUBLIC ${M_DEPS})
  if(M_ASIO)
    target_link_libraries(velmaridon_${name} PUBLIC velmaridon_asio)
  endif()
endfunction()

# velmaridon_test(<name> SOURCES ... DEPS ... [ASIO] [NETNS] [TIMEOUT s] [SHARDS n])
# One GoogleTest executable; NETNS runs it as a whole inside a private network namespace
# (it binds the protocols' fixed ports), otherwise every case is its own CTest test.
# SHARDS splits a NETNS executable into n CTest tests (<name>_0 ...), each a share of its
# cases in a namespace of its own, so that a long end-to-end file neither runs alone nor
# nears its time limit on a small machine.
function(velmaridon_test name)
  cmake_parse_arguments(T "ASIO;NETNS" "TIMEOUT;SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} velmaridon_test_support velmaridon_test_main GTest::gtest GTest::gmock)
  if(T_ASIO)
    target_link_libraries(${name} PRIVATE velmaridon_asio)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The same slowdown that stretches the tests' own waits (tests/support/wait.h).
  if(VELMARIDON_TEST_WAIT_FACTOR GREATER 1)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${VELMARIDON_TEST_WAIT_FACTOR}")
  endif()
  if(T_NETNS)
    set(environment "VELMARIDON_BUILD_DIR=${CMAKE_BINARY_DIR};VELMARIDON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(T_SHARDS GREATER 1)
      math(EXPR last "${T_SHARDS} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${name}_${shard}
          COMMAND unshare -n -m --propagation private ${CMAKE_SOURCE_DIR}/tests/netns-run $<TARGET_FILE:${name}>)
        set_tests_properties(${name}_${shard} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS netns RUN_SERIAL FALSE
          ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    else()
      add_test(NAME ${name}
        COMMAND unshare -n -m --propagation private ${CMAKE_SOURCE_DIR}/tests/netns-run $<TARGET_FILE:${name}>)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS netns RUN_SERIAL FALSE
        ENVIRONMENT "${environment}")
    endif()
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
      PROPERTIES TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "VELMARIDON_BUILD_DIR=${CMAKE_BINARY_DIR};VELMARIDON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

# velmaridon_fuzz(<name> SOURCES ... DEPS ... [RUNS n])
# A fuzz entry point (LLVMFuzzerTestOneInput). In the test build it is linked with the
# deterministic mutation driver of tests/fuzz, so every target runs in `make test`:
# its checked-in corpus (tests/fuzz/corpus/<name>/, saved findings included), its
# own seeds, then RUNS mutations (20000 unless given; fewer for targets whose
# inputs take long). With VELMARIDON_FUZZ it is a libFuzzer target instead,
# listed for `make fuzz`.
function(velmaridon_fuzz name)
  cmake_parse_arguments(F "" "RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(VELMARIDON_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY VELMARIDON_FUZZ_TARGETS ${name})
    return()
  endif()
  add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/driver.cpp)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  file(GLOB corpus CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name}/*)
  list(SORT corpus)
  add_test(NAME ${name} COMMAND ${name} --runs=${F_RUNS} --seed=1 ${corpus})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
