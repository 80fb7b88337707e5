# vostrel_add_library(<name> SOURCES ... [LIBS ...])
# A static library for one component folder; the repository root is the include root.
function(vostrel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  vostrel_batch_sources(${name})
endfunction()

# Under VOSTREL_UNITY a target's sources compile in batches. A batch includes its sources as headers:
# a coroutine frame holding a type of a source's anonymous namespace would be warned of as a header's
# type leaking out of it.
function(vostrel_batch_sources name)
  if(VOSTREL_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# vostrel_add_test(<executable> PREFIX <component.> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK <name>])
# One GoogleTest executable; its cases are registered in CTest as "<prefix><Suite>.<Case>". Cases
# holding the same RESOURCE_LOCK never run at the same time.
function(vostrel_add_test name)
  cmake_parse_arguments(ARG "" "PREFIX;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vostrel_batch_sources(${name})
  if(ARG_RESOURCE_LOCK)
    # An empty LABELS value would be lost on the way and shift the properties after it.
    set(labels "")
    if(ARG_LABELS)
      set(labels LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name}
      TEST_PREFIX "${ARG_PREFIX}"
      PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}" ${labels}
      DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name}
      TEST_PREFIX "${ARG_PREFIX}"
      PROPERTIES LABELS "${ARG_LABELS}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# vostrel_add_fuzzer(<name> SOURCES ... [LIBS ...])
# A libFuzzer target, built only in the fuzz build (clang, VOSTREL_FUZZ=ON; see scripts/fuzz.sh).
# CTest runs it for a bounded time under the label "fuzz", starting from fuzz/corpus/<name> when present.
if(VOSTREL_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(vostrel_add_fuzzer name)
  if(NOT VOSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus ${PROJECT_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds "")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${VOSTREL_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
