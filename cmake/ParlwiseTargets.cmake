# parlwise_add_library(<folder-name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#   One library per src/ folder, named parlwise_<folder-name>. Headers are included
#   as "<folder>/File.h" relative to src/.
function(parlwise_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(parlwise_${name} STATIC ${ARG_SOURCES})
  target_include_directories(parlwise_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(parlwise_${name} PRIVATE ${PARLWISE_COMPILE_OPTIONS})
  target_link_libraries(parlwise_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# parlwise_add_test(<name> LABEL <folder> SOURCES ... [LIBS ...] [TIMEOUT s] [ENVIRONMENT ...]
#                   [LOCKS ...])
#   LOCKS names shared rig resources a test must have alone ("microphone" for the virtual
#   microphone, "display-focus" for keyboard focus, synthetic keys, key grabs, the clipboard of the X server
#   and the application's single instance on the session bus).
#   One GoogleTest executable registered as one CTest test carrying its folder's label.
#   Tests run inside the rigs started by tests/support/with-rigs.sh (X display, sound
#   server, session bus with an unlocked keyring); PARLWISE_FIXTURES points at the
#   shared fixtures and PARLWISE_LLAMA_MODELS at llama.cpp's vocab files.
function(parlwise_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LOCKS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "parlwise_add_test(${name}) needs a LABEL")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PARLWISE_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} parlwise_test_support GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABEL}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PARLWISE_FIXTURES=${PARLWISE_FIXTURES_DIR};PARLWISE_LLAMA_MODELS=${PARLWISE_LLAMA_MODELS_DIR};PARLWISE_SOURCE_DIR=${PROJECT_SOURCE_DIR};PARLWISE_BINARY_DIR=${PROJECT_BINARY_DIR};QT_QPA_PLATFORM=xcb;${ARG_ENVIRONMENT}")
  if(ARG_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
  endif()
endfunction()

# parlwise_add_benchmark(<name> SOURCES ... [LIBS ...]): Google Benchmark, never a test.
function(parlwise_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PARLWISE_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE parlwise_bench_main ${ARG_LIBS})
endfunction()

set(PARLWISE_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/tests/fixtures")
if(DEFINED ENV{PARLWISE_FIXTURES})
  set(PARLWISE_FIXTURES_DIR "$ENV{PARLWISE_FIXTURES}")
endif()
