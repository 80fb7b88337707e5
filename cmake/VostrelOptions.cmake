# Every build option of the project, in one place.
option(VOSTREL_WERROR "Treat warnings in our own code as errors" OFF)
# ON (or "address"): AddressSanitizer and UndefinedBehaviorSanitizer; "thread": ThreadSanitizer (alone, as
# it cannot share a build with ASan).
set(VOSTREL_SANITIZE OFF CACHE STRING "Sanitizers of the build: OFF, ON/address, or thread")
set_property(CACHE VOSTREL_SANITIZE PROPERTY STRINGS OFF ON address thread)
option(VOSTREL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(VOSTREL_BENCH "Build the benchmarks in bench/" ON)
# Compiles each library's and test executable's sources in batches: Asio, Boost.JSON and GoogleTest are
# parsed and their templates instantiated once per batch instead of once per file. scripts/test.sh
# turns it on for its cold builds; without it an incremental build recompiles one file per change.
option(VOSTREL_UNITY "Build each library's and test executable's sources in batches (unity build)" OFF)

# Designated initializers that leave members at their defaults are intended, not a slip.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(VOSTREL_WERROR)
  add_compile_options(-Werror)
endif()
if(VOSTREL_SANITIZE STREQUAL "thread")
  # -O1: unoptimised code under TSan is slow enough to stretch the e2e tests' waits.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1)
  # TSan does not model standalone fences (g++ warns of each). Asio's fenced blocks around a handler
  # add nothing here: every hand-off between threads already goes through its scheduler's mutex.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-Wno-error=tsan)
  # -O1 wakes g++ 12's flow warnings, which misfire on coroutine frames (a frame's sized delete taken
  # for a mismatch, an awaited optional's payload for uninitialised); the -O0 ASan build keeps them on.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=thread)
elseif(VOSTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' data holds millions of addresses; a position-dependent test build resolves them at
  # link time instead of carrying a relocation for each (a third of every executable).
  add_link_options(-no-pie)
endif()

# Every test executable links the whole tree with its debug information: compressed sections and thin
# archives (which name their objects instead of copying them) keep a build to a few gigabytes; the objects
# themselves carry compressed debug sections too.
add_compile_options(-gz)
add_link_options(-Wl,--compress-debug-sections=zlib)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# lld links the large test executables three times faster than the default linker; on two cores the
# links alone were a fifth of a cold build.
find_program(VOSTREL_LLD ld.lld)
if(VOSTREL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

set(VOSTREL_FUZZ_SECONDS 30 CACHE STRING "How long CTest runs each fuzz target")
if(VOSTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VOSTREL_FUZZ needs clang (scripts/fuzz.sh sets it up)")
  endif()
  # Instrument every library so that the fuzzers see coverage through them.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Profile-guided optimisation, both steps driven by scripts/build-pgo.sh: "generate" builds a server
# that counts what it runs and writes the counts under VOSTREL_PGO_DIR when stopped with SIGTERM;
# "use" builds with them (hot code laid out together, branches ordered as the load took them).
# Code the load did not run is optimised as without a profile.
set(VOSTREL_PGO OFF CACHE STRING "Profile-guided optimisation: OFF, generate or use")
set_property(CACHE VOSTREL_PGO PROPERTY STRINGS OFF generate use)
set(VOSTREL_PGO_DIR "" CACHE PATH "The profile's directory (VOSTREL_PGO generate and use)")
if(VOSTREL_PGO)
  if(NOT VOSTREL_PGO_DIR)
    message(FATAL_ERROR "VOSTREL_PGO needs VOSTREL_PGO_DIR")
  endif()
  # The profile's files are named by object path below the build directory: one build directory's
  # profile serves another. A generated header lies in each build directory, so its functions' source
  # locations differ between the two: their counts are left unused rather than failing the build.
  set(prefix -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  if(VOSTREL_PGO STREQUAL "generate")
    add_compile_options(-fprofile-generate=${VOSTREL_PGO_DIR} -fprofile-update=atomic ${prefix})
    add_link_options(-fprofile-generate=${VOSTREL_PGO_DIR})
    add_compile_definitions(VOSTREL_PGO_GENERATE)
  elseif(VOSTREL_PGO STREQUAL "use")
    add_compile_options(-fprofile-use=${VOSTREL_PGO_DIR} -fprofile-partial-training -Wno-missing-profile -Wno-coverage-mismatch
                        ${prefix})
  else()
    message(FATAL_ERROR "VOSTREL_PGO is OFF, generate or use, not ${VOSTREL_PGO}")
  endif()
endif()
