# Helpers every module's CMakeLists.txt uses:
#   tavrin_library(NAME [SOURCES ...] [HEADERS ...] [DEPS ...] [PUBLIC_DEPS ...])
#   tavrin_executable(NAME SOURCES ... [DEPS ...] [OUTPUT_DIR dir])
#   tavrin_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TSAN])
#   tavrin_bench(NAME SOURCES ... [DEPS ...])
#   tavrin_fuzz(NAME SOURCES ... [DEPS ...])
# Library targets are named after their folder path (src/audio/graph -> tavrin_audio_graph).

# A core-only tree (the sanitizer and fuzz builds) skips the interface's build, its packing, the
# desktop shell and the application executable.
option(TAVRIN_CORE_ONLY "Build the core only: no interface, no desktop shell, no application" OFF)

# Unity builds: the sources of a target are compiled in batches, so the standard library, JSON,
# fmt and Asio are parsed, instantiated and optimised once per batch instead of once per file —
# most of a unit's time goes there. Off for quick edit-and-rebuild work on one file.
option(TAVRIN_UNITY "Compile each target's sources in batches (unity build)" ON)

find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
if(TAVRIN_BENCH)
  find_package(benchmark REQUIRED)
endif()

set(TAVRIN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
    -Wimplicit-fallthrough)
if(TAVRIN_WERROR)
  list(APPEND TAVRIN_WARNINGS -Werror)
endif()

add_library(tavrin_build_options INTERFACE)
target_compile_options(tavrin_build_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${TAVRIN_WARNINGS}>)
# Paths in __FILE__ relative to the source tree: log targets are derived from them. Ahead of every
# target's options, so that the include roots' own maps (inside the build tree, which may lie in
# the source tree) come later: GCC takes the last map that matches, clang the longest.
string(APPEND CMAKE_C_FLAGS " -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
string(APPEND CMAKE_CXX_FLAGS " -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
# Asio's configuration must be the same in every translation unit: this switch changes the
# signatures of inline members (socket close() and shutdown() return void instead of an
# error_code), so mixing the two breaks the One Definition Rule. The linker keeps one copy of
# each, and a caller built the other way passes its arguments in the wrong registers.
target_compile_definitions(tavrin_build_options INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(TAVRIN_SANITIZE STREQUAL "address")
  # The sanitizer's instrumentation makes g++ 12 report maybe-uninitialized on moves of variants and
  # optionals that the plain build proves initialised: a warning, not an error, here.
  # g++'s null and alignment checks double the compile time of the tree (a check on every member
  # access and reference binding, which also holds back inlining): without them a unit costs about
  # what AddressSanitizer alone costs. A null access is still reported, by AddressSanitizer as the
  # fault it causes; the parsers of outside input keep every check in the clang fuzz tree.
  target_compile_options(tavrin_build_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined $<$<CXX_COMPILER_ID:GNU>:-fno-sanitize=alignment,null>
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-error=maybe-uninitialized>)
  target_link_options(tavrin_build_options INTERFACE -fsanitize=address,undefined)
elseif(TAVRIN_SANITIZE STREQUAL "thread")
  target_compile_options(tavrin_build_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tavrin_build_options INTERFACE -fsanitize=thread)
elseif(NOT TAVRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVRIN_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> unless __cpp_concepts reports 202002; clang handles the header
  # but reports an older value.
  target_compile_options(tavrin_build_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts -D__cpp_concepts=202002L>)
endif()

if(TAVRIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVRIN_FUZZ needs clang")
  endif()
  target_compile_options(tavrin_build_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(tavrin_build_options INTERFACE -fsanitize=address,undefined)
endif()

# LLVM's linker: a third of the GNU linker's time for the project's few hundred test programs.
find_program(TAVRIN_LLD ld.lld)
if(TAVRIN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

find_program(CCACHE_PROGRAM ccache)
set(TAVRIN_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
# clang spends about a fifth of its time in the C library's allocator, and runs that much faster on
# tcmalloc (measured on the fuzz tree's units); g++ manages most of its memory itself and gains
# nothing from it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_library(TAVRIN_TCMALLOC NAMES libtcmalloc_minimal.so.4 tcmalloc_minimal)
  if(TAVRIN_TCMALLOC)
    set(TAVRIN_COMPILER_LAUNCHER env LD_PRELOAD=${TAVRIN_TCMALLOC} ${TAVRIN_COMPILER_LAUNCHER})
  endif()
endif()
if(TAVRIN_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TAVRIN_COMPILER_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER ${TAVRIN_COMPILER_LAUNCHER})
endif()

set_property(GLOBAL PROPERTY TAVRIN_FUZZ_TARGETS "")
set_property(GLOBAL PROPERTY TAVRIN_TSAN_TARGETS "")

# Headers are reached through include roots in the build tree, never through the source tree.
# A root mirrors the source tree's paths for the headers it holds (links to them), and the
# compiler searches it from where the sources' spelling starts: "audio/streams/spsc_ring.h" for
# src/audio/streams, "ice/agent/agent.h" for ice/agent. A library hands its root to what links
# it, so a header cannot be used without linking its library. A library that lists its HEADERS
# has a root of its own; the others of a folder share one holding the folder's headers that no
# library lists. Tests, benchmarks and executables also see their own folder's shared root.
# Mirroring the paths keeps __FILE__ in a header naming its place in the source tree.
set_property(GLOBAL PROPERTY TAVRIN_FOLDER_ROOTS "")

function(tavrin_link_headers root dir headers)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${rel})
  foreach(header IN LISTS headers)
    get_filename_component(file_name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${rel}/${file_name} SYMBOLIC)
  endforeach()
endfunction()

# The shared root of the folder `dir`, filled by tavrin_finish_aggregates once every library of
# the folder has listed its headers.
function(tavrin_folder_root dir out_root)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" "." key ${rel})
  get_property(roots GLOBAL PROPERTY TAVRIN_FOLDER_ROOTS)
  if(NOT "${dir}" IN_LIST roots)
    set_property(GLOBAL APPEND PROPERTY TAVRIN_FOLDER_ROOTS ${dir})
  endif()
  set(${out_root} ${CMAKE_BINARY_DIR}/include/${key} PARENT_SCOPE)
endfunction()

function(tavrin_use_root name scope root dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  if(rel MATCHES "^src/")
    target_include_directories(${name} ${scope} ${root}/src)
  else()
    target_include_directories(${name} ${scope} ${root})
  endif()
  target_compile_options(${name} ${scope} -fmacro-prefix-map=${root}/=)
endfunction()

# A library: static, or header-only (an INTERFACE target) when it has no SOURCES.
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC tavrin_build_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
    tavrin_unity(${name} ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tavrin_build_options ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
    set(scope INTERFACE)
  endif()
  if(ARG_HEADERS)
    list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(DIRECTORY APPEND PROPERTY TAVRIN_LISTED_HEADERS ${ARG_HEADERS})
    set(root ${CMAKE_BINARY_DIR}/include/${name})
    tavrin_link_headers(${root} ${CMAKE_CURRENT_SOURCE_DIR} "${ARG_HEADERS}")
  else()
    tavrin_folder_root(${CMAKE_CURRENT_SOURCE_DIR} root)
  endif()
  tavrin_use_root(${name} ${scope} ${root} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# A target of several sources compiles them in batches of 16 (TAVRIN_UNITY). A target of one
# source keeps its plain unit: the batch file names its source by absolute path, which a compiler
# cache shared by clones in other folders would not match.
function(tavrin_unity name)
  list(FILTER ARGN INCLUDE REGEX "\\.(c|cc|cpp)$")
  list(LENGTH ARGN count)
  if(NOT TAVRIN_UNITY OR count LESS 2)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # In a batch every source but the batch file counts as a header to g++, which then warns on a
  # header template's use of a type from an anonymous namespace: no fault in a batch.
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endfunction()

# Options for every source of `name` that must come after the project's warning list (a warning
# switched off for one target). Set on the target rather than on each source, so that the sources
# stay in one unity batch.
function(tavrin_late_options name)
  add_library(${name}_late_options INTERFACE)
  target_compile_options(${name}_late_options INTERFACE ${ARGN})
  target_link_libraries(${name} PRIVATE ${name}_late_options)
endfunction()

# A test, benchmark or executable: its own folder's shared headers, besides those of what it links.
function(tavrin_use_own_folder name)
  tavrin_folder_root(${CMAKE_CURRENT_SOURCE_DIR} root)
  tavrin_use_root(${name} PRIVATE ${root} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

function(tavrin_executable name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tavrin_build_options ${ARG_DEPS})
  # The compiler marks static initialisers (.text.startup) and cold paths (.text.unlikely); kept
  # in output sections of their own, each group lies together instead of spread through .text,
  # where every initialiser run at start faulted in the code around it (the kernel maps a file's
  # cached pages around each fault) and kept it resident: tavrin-engine playing a route held
  # 1.7 MB less of its own code.
  target_link_options(${name} PRIVATE -Wl,-z,keep-text-section-prefix)
  tavrin_unity(${name} ${ARG_SOURCES})
  tavrin_use_own_folder(${name})
  if(ARG_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
  endif()
endfunction()

# The private PipeWire session of the tests (tests/support/pipewire-session), one per build tree.
set(TAVRIN_PIPEWIRE_SESSION ${CMAKE_SOURCE_DIR}/tests/support/pipewire-session)
set(TAVRIN_PIPEWIRE_STATE ${CMAKE_BINARY_DIR}/pipewire-session)

# A unit test binary, run by CTest. LABELS name the subsystem and, where it applies, `slow`,
# `pipewire`, `x11`, `netns`, `e2e`. TSAN marks tests whose point is concurrency: the
# ThreadSanitizer run builds and runs only those. PIPEWIRE runs the test inside the private
# PipeWire session (the `pipewire` fixture, started by CTest before it) and labels it `pipewire`.
# NO_ASAN keeps a test out of the AddressSanitizer tree (its CMakeLists says why). ALONE keeps a
# test of one source out of the bundles (below).
function(tavrin_test name)
  cmake_parse_arguments(ARG "TSAN;PIPEWIRE;NO_ASAN;ALONE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TAVRIN_FUZZ)
    return()
  endif()
  if(TAVRIN_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  # The AddressSanitizer tree covers the audio core, its data, the application's state and the
  # HTTP and WebSocket clients. The network stacks (ICE, TURN, STUN, WebRTC, sign-in) are
  # asio-heavy to compile; their untrusted input is fuzzed under ASan and their tests run in the
  # plain and TSan trees.
  if(TAVRIN_SANITIZE STREQUAL "address")
    if(ARG_NO_ASAN)
      return()
    endif()
    foreach(room ice turn src/rtc src/auth src/stun tests/rtc tests/ice)
      string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/${room}/" at)
      if(at EQUAL 0)
        return()
      endif()
    endforeach()
  endif()

  set(bundle "")
  if(NOT ARG_ALONE)
    tavrin_bundle_for(bundle ${name} "${ARG_SOURCES}" "${ARG_TSAN}")
  endif()
  if(bundle)
    # The test's name stays a target, with no build of its own: it carries what the test links
    # (imported targets are seen only in their own folder) and what a CMakeLists adds to it
    # (add_dependencies) to the bundle's program.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    set(program ${bundle})
    set(arguments --tavrin-test-source=${TAVRIN_BUNDLE_SOURCE})
  else()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE tavrin_build_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    tavrin_unity(${name} ${ARG_SOURCES})
    tavrin_use_own_folder(${name})
    tavrin_test_program_options(${name})
    tavrin_sanitized_test_target(${name} "${ARG_TSAN}")
    set(program ${name})
    set(arguments "")
  endif()

  set(labels ${ARG_LABELS})
  if(ARG_PIPEWIRE)
    add_test(NAME ${name}
             COMMAND ${TAVRIN_PIPEWIRE_SESSION} run ${TAVRIN_PIPEWIRE_STATE} -- $<TARGET_FILE:${program}> ${arguments}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED pipewire)
    list(APPEND labels pipewire)
  else()
    add_test(NAME ${name} COMMAND ${program} ${arguments} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ARG_TSAN)
    list(APPEND labels tsan)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TAVRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIN_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

function(tavrin_test_program_options name)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A test's own sources carry line tables only (the code under test keeps full debug info):
  # a fifth less compile time for the heaviest units, and a failing test's stack trace still
  # names file and line.
  target_compile_options(${name} PRIVATE $<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:CXX>>:-g1>)
  tavrin_unoptimised_test_code(${name})
endfunction()

# Test code of the plain tree is compiled without optimisation: its units then cost about a
# quarter less, and the libraries under test keep the tree's optimisation. Benchmarks link none of
# it: a test unit's out-of-line copy of an inline function can stand in for the library's own.
function(tavrin_unoptimised_test_code name)
  if(TAVRIN_SANITIZE STREQUAL "" AND NOT TAVRIN_FUZZ)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
endfunction()

# The sanitizer trees build only their own tests (the asan_all and tsan_all targets).
function(tavrin_sanitized_test_target name tsan)
  if(TAVRIN_SANITIZE STREQUAL "address")
    set_property(GLOBAL APPEND PROPERTY TAVRIN_ASAN_TARGETS ${name})
  elseif(TAVRIN_SANITIZE STREQUAL "thread" AND tsan)
    set_property(GLOBAL APPEND PROPERTY TAVRIN_TSAN_TARGETS ${name})
  endif()
endfunction()

# Test bundles (TAVRIN_UNITY). Most tests are one source, and most of a small test unit's time goes
# to what every test shares: GoogleTest and GoogleMock, the standard library, JSON, fmt and the
# project's headers, parsed, instantiated and optimised once per unit. The one-source tests of
# neighbouring folders are therefore compiled as one unit and linked as one program, and CTest
# runs that program once per test, selecting the source's tests with --tavrin-test-source
# (tests/support/test_bundle_main.cpp). A bundle closes at TAVRIN_BUNDLE_BYTES of source, so
# that no unit grows past what one heavy test costs.
#
# A test stays a program of its own when it says ALONE, or when its source changes what the whole
# process does: its own main or a global environment, a replaced allocator (counting_scope.h) or
# C symbols (extern "C"). Sources of one bundle share one unit: the names they define at file
# level (anonymous namespaces included) must differ, and so must their tests' names.
option(TAVRIN_TEST_BUNDLES "Bundle the one-source tests (with TAVRIN_UNITY)" ON)
set(TAVRIN_BUNDLE_BYTES 40000 CACHE STRING "Source bytes at which a test bundle closes")
set_property(GLOBAL PROPERTY TAVRIN_BUNDLES "")

# Sets `out` to the bundle test `name` joins, or to "" when it stays alone; sets
# TAVRIN_BUNDLE_SOURCE in the caller to the source's path in the tree.
function(tavrin_bundle_for out name sources tsan)
  set(${out} "" PARENT_SCOPE)
  list(LENGTH sources count)
  if(NOT TAVRIN_UNITY OR NOT TAVRIN_TEST_BUNDLES OR NOT count EQUAL 1)
    return()
  endif()
  get_filename_component(source ${sources} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(READ ${source} text)
  foreach(pattern "int main\\(" "AddGlobalTestEnvironment" "counting_scope\\.h" "extern \"C\"")
    if(text MATCHES "${pattern}")
      return()
    endif()
  endforeach()
  string(LENGTH "${text}" bytes)
  file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${source})

  # Bundles do not cross the tree's main folders (src/audio, src/shell, ice, tools, ...).
  string(REPLACE "/" ";" parts ${path})
  list(GET parts 0 group)
  if(group STREQUAL "src" OR group STREQUAL "tests")
    list(GET parts 1 second)
    set(group ${group}_${second})
  endif()

  # Sources given options of their own before their test is declared (a folder's sanitizer
  # switches) share bundles only with sources of the same options, which the bundle then takes.
  get_source_file_property(options ${source} COMPILE_OPTIONS)
  if(options)
    string(MD5 key "${options}")
    string(SUBSTRING ${key} 0 6 key)
    set(group ${group}_${key})
  endif()

  get_property(open GLOBAL PROPERTY TAVRIN_BUNDLE_OPEN_${group})
  set(filled 0)
  if(open)
    get_property(filled GLOBAL PROPERTY TAVRIN_BUNDLE_BYTES_${open})
    math(EXPR total "${filled} + ${bytes}")
    if(total GREATER TAVRIN_BUNDLE_BYTES)
      set(open "")
    endif()
  endif()
  if(NOT open)
    get_property(index GLOBAL PROPERTY TAVRIN_BUNDLE_COUNT_${group})
    if(NOT index)
      set(index 0)
    endif()
    set(open tests_${group}_${index})
    math(EXPR index "${index} + 1")
    set_property(GLOBAL PROPERTY TAVRIN_BUNDLE_COUNT_${group} ${index})
    set_property(GLOBAL APPEND PROPERTY TAVRIN_BUNDLES ${open})
    set_property(GLOBAL PROPERTY TAVRIN_BUNDLE_OPEN_${group} ${open})
    set_property(GLOBAL PROPERTY TAVRIN_BUNDLE_OPTIONS_${open} ${options})
    set(filled 0)
  endif()
  math(EXPR filled "${filled} + ${bytes}")
  set_property(GLOBAL PROPERTY TAVRIN_BUNDLE_BYTES_${open} ${filled})
  set_property(GLOBAL APPEND PROPERTY TAVRIN_BUNDLE_MEMBERS_${open} ${name})
  set_property(GLOBAL PROPERTY TAVRIN_BUNDLE_SOURCE_${name} ${path})
  set_property(GLOBAL PROPERTY TAVRIN_BUNDLE_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  if(tsan)
    set_property(GLOBAL PROPERTY TAVRIN_BUNDLE_TSAN_${open} TRUE)
  endif()
  set(${out} ${open} PARENT_SCOPE)
  set(TAVRIN_BUNDLE_SOURCE ${path} PARENT_SCOPE)
endfunction()

# Creates every bundle's program, once all folders have declared their tests.
function(tavrin_finish_bundles)
  set(root ${CMAKE_BINARY_DIR}/include/.test-sources)
  file(REMOVE_RECURSE ${root})
  get_property(bundles GLOBAL PROPERTY TAVRIN_BUNDLES)
  foreach(bundle IN LISTS bundles)
    get_property(members GLOBAL PROPERTY TAVRIN_BUNDLE_MEMBERS_${bundle})
    set(text "// Generated by the build: the sources of the test program ${bundle}.\n")
    get_property(tsan GLOBAL PROPERTY TAVRIN_BUNDLE_TSAN_${bundle})
    get_property(shared GLOBAL PROPERTY TAVRIN_BUNDLE_OPTIONS_${bundle})
    set(late "")
    add_executable(${bundle} ${CMAKE_BINARY_DIR}/tests/bundles/${bundle}.cpp)
    foreach(member IN LISTS members)
      get_property(path GLOBAL PROPERTY TAVRIN_BUNDLE_SOURCE_${member})
      get_property(dir GLOBAL PROPERTY TAVRIN_BUNDLE_DIR_${member})
      # The source is reached through a root that mirrors its path, so that its __FILE__ (and the
      # log target and test location derived from it) reads as when it is compiled alone.
      get_filename_component(link_dir ${root}/${path} DIRECTORY)
      file(MAKE_DIRECTORY ${link_dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
      string(APPEND text "#include \"${path}\"\n")
      target_link_libraries(${bundle} PRIVATE ${member})
      tavrin_folder_root(${dir} folder_root)
      tavrin_use_root(${bundle} PRIVATE ${folder_root} ${dir})
      get_property(definitions SOURCE ${CMAKE_SOURCE_DIR}/${path} DIRECTORY ${dir} PROPERTY COMPILE_DEFINITIONS)
      if(definitions)
        message(FATAL_ERROR "${path} has compile definitions of its own: its test must be ALONE")
      endif()
      # Warning switches a source is given after its test is declared apply to its whole bundle;
      # other options must have been given before (see tavrin_bundle_for).
      get_property(options SOURCE ${CMAKE_SOURCE_DIR}/${path} DIRECTORY ${dir} PROPERTY COMPILE_OPTIONS)
      foreach(option IN LISTS options)
        if(NOT option MATCHES "-Wno-" AND NOT option IN_LIST shared)
          message(FATAL_ERROR "${path} has compile option ${option} of its own: its test must be ALONE")
        endif()
        list(APPEND late ${option})
      endforeach()
    endforeach()
    # Written only when it changes, so that a new configure does not rebuild the bundle.
    set(file ${CMAKE_BINARY_DIR}/tests/bundles/${bundle}.cpp)
    set(old "")
    if(EXISTS ${file})
      file(READ ${file} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${file} "${text}")
    endif()
    target_link_libraries(${bundle} PRIVATE tavrin_build_options GTest::gmock GTest::gtest tavrin_test_bundle_main)
    target_include_directories(${bundle} PRIVATE ${root})
    target_compile_options(${bundle} PRIVATE -fmacro-prefix-map=${root}/=)
    # As in a unity batch (tavrin_unity): g++ counts the included sources as headers.
    target_compile_options(${bundle} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
    tavrin_test_program_options(${bundle})
    if(late)
      list(REMOVE_DUPLICATES late)
      tavrin_late_options(${bundle} ${late})
    endif()
    tavrin_sanitized_test_target(${bundle} "${tsan}")
  endforeach()
endfunction()

function(tavrin_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TAVRIN_BENCH OR TAVRIN_FUZZ OR NOT TAVRIN_SANITIZE STREQUAL "")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tavrin_build_options ${ARG_DEPS} benchmark::benchmark_main)
  tavrin_unity(${name} ${ARG_SOURCES})
  tavrin_use_own_folder(${name})
  # The benchmarks' shared reporting helpers.
  tavrin_folder_root(${CMAKE_SOURCE_DIR}/bench bench_root)
  tavrin_use_root(${name} PRIVATE ${bench_root} ${CMAKE_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A libFuzzer target; built only in the clang fuzz tree (TAVRIN_FUZZ=ON).
function(tavrin_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TAVRIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tavrin_build_options ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  tavrin_unity(${name} ${ARG_SOURCES})
  tavrin_use_own_folder(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY TAVRIN_FUZZ_TARGETS ${name})
endfunction()

function(tavrin_finish_aggregates)
  tavrin_finish_bundles()
  get_property(folders GLOBAL PROPERTY TAVRIN_FOLDER_ROOTS)
  foreach(dir IN LISTS folders)
    file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
    set(listed "")
    if(EXISTS ${dir}/CMakeLists.txt)
      get_property(listed DIRECTORY ${dir} PROPERTY TAVRIN_LISTED_HEADERS)
    endif()
    if(listed)
      list(REMOVE_ITEM headers ${listed})
    endif()
    tavrin_folder_root(${dir} root)
    tavrin_link_headers(${root} ${dir} "${headers}")
  endforeach()
  get_property(fuzzers GLOBAL PROPERTY TAVRIN_FUZZ_TARGETS)
  add_custom_target(fuzz_all)
  if(fuzzers)
    add_dependencies(fuzz_all ${fuzzers})
  endif()
  get_property(asan GLOBAL PROPERTY TAVRIN_ASAN_TARGETS)
  add_custom_target(asan_all)
  if(asan)
    add_dependencies(asan_all ${asan})
  endif()
  get_property(tsan GLOBAL PROPERTY TAVRIN_TSAN_TARGETS)
  add_custom_target(tsan_all)
  if(tsan)
    add_dependencies(tsan_all ${tsan})
  endif()
endfunction()
