find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

# quill_module(NAME SOURCES ... DEPS ...): the static library quill_NAME, with src/ on its include path.
function(quill_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quill_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quill_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quill_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUILL_MODULES quill_${name})
endfunction()

# quill_test(NAME SOURCES ... LIBS ... [ENVIRONMENT ...] [LABELS ...] [PROCESSORS n] [RESOURCE_LOCK name]): a
# GoogleTest program whose tests ctest discovers when it runs them; PROCESSORS is how many of ctest's parallel slots
# each test takes; tests holding the same RESOURCE_LOCK (a fixed port, say) never run at the same time.
function(quill_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS;RESOURCE_LOCK" "SOURCES;LIBS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quill_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUILL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUILL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # A test's limit stays well above the longest wait for an expected outcome (Testing::PATIENCE, 120 s), so a busy
  # machine makes a test slower, never red.
  if(NOT ARG_TIMEOUT OR ARG_TIMEOUT LESS 300)
    set(ARG_TIMEOUT 300)
  endif()
  if(QUILL_SANITIZE)
    # Instrumented programs run several times slower; a test's own limit (which ctest --timeout does not override)
    # is meant for the plain build.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  # Tests that start a display and web processes, ffmpeg or Tesseract (label "display" or "heavy") take a larger share
  # of ctest's slots, so that `ctest -j$(nproc)` never runs enough of them at once to starve each other, and a limit
  # far above the ceilings of their waits (Testing::PATIENCE): on a busy machine they get slower, never red.
  if("display" IN_LIST ARG_LABELS OR "heavy" IN_LIST ARG_LABELS)
    if(ARG_PROCESSORS LESS 3)
      set(ARG_PROCESSORS 3)
    endif()
    if(ARG_TIMEOUT LESS 900)
      set(ARG_TIMEOUT 900)
    endif()
  endif()
  set(extra_properties)
  if(ARG_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "NO_AT_BRIDGE=1;${ARG_ENVIRONMENT}" LABELS "${ARG_LABELS}" PROCESSORS ${ARG_PROCESSORS}
      ${extra_properties})
endfunction()

if(QUILL_TESTS OR QUILL_BENCH)
  find_package(GTest REQUIRED)
endif()
