# llama.cpp and ggml, built as static libraries from the source tree that
# scripts/install-deps.sh unpacks at the pinned commit (scripts/versions.sh).
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/versions.sh _pins REGEX "^LLAMA_CPP_COMMIT=")
string(REPLACE "LLAMA_CPP_COMMIT=" "" PARLWISE_LLAMA_COMMIT "${_pins}")

if(DEFINED ENV{PARLWISE_DEPS_CACHE})
  set(_deps_default "$ENV{PARLWISE_DEPS_CACHE}")
else()
  set(_deps_default "${CMAKE_CURRENT_SOURCE_DIR}/.deps")
endif()
set(PARLWISE_DEPS_CACHE "${_deps_default}" CACHE PATH "Where install-deps.sh put third-party sources")
set(LLAMA_SOURCE_DIR "${PARLWISE_DEPS_CACHE}/llama.cpp")

if(NOT EXISTS "${LLAMA_SOURCE_DIR}/.parlwise-commit")
  message(FATAL_ERROR "llama.cpp source missing at ${LLAMA_SOURCE_DIR}: run scripts/install-deps.sh")
endif()
file(READ "${LLAMA_SOURCE_DIR}/.parlwise-commit" _have)
string(STRIP "${_have}" _have)
if(NOT _have STREQUAL PARLWISE_LLAMA_COMMIT)
  message(FATAL_ERROR "llama.cpp at ${_have}, expected ${PARLWISE_LLAMA_COMMIT}: run scripts/install-deps.sh")
endif()

set(BUILD_SHARED_LIBS OFF)
set(LLAMA_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_COMMON OFF CACHE BOOL "" FORCE)
set(LLAMA_OPENSSL OFF CACHE BOOL "" FORCE)
set(LLAMA_CURL OFF CACHE BOOL "" FORCE)
# PARLWISE_GGML_NATIVE builds ggml's CPU code for this machine's instruction set: the
# default, as the build runs on the user's own machine and AVX-512 encodes and prefills
# about a third faster than AVX2. Off (binaries for other machines, or a compiler without
# -march=native, or a cross build), the portable AVX2 level below.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag("-march=native" PARLWISE_COMPILER_HAS_MARCH_NATIVE)
set(_native_default OFF)
if(PARLWISE_COMPILER_HAS_MARCH_NATIVE AND NOT CMAKE_CROSSCOMPILING)
  set(_native_default ON)
endif()
option(PARLWISE_GGML_NATIVE "Build ggml for the host CPU" ${_native_default})
set(GGML_NATIVE ${PARLWISE_GGML_NATIVE} CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
if(NOT PARLWISE_GGML_NATIVE AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # No runtime dispatch without dynamic backends, so pick the common AVX2 level.
  set(GGML_AVX ON CACHE BOOL "" FORCE)
  set(GGML_AVX2 ON CACHE BOOL "" FORCE)
  set(GGML_FMA ON CACHE BOOL "" FORCE)
  set(GGML_F16C ON CACHE BOOL "" FORCE)
endif()
add_subdirectory("${LLAMA_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_deps/llama.cpp" EXCLUDE_FROM_ALL SYSTEM)
# No AMX tile code, even where the CPU reports it: on a virtual machine that reports it and
# grants the tiles, the first tile instruction still faulted, so the first product of a 4- or
# 8-bit language model ended the process with an illegal instruction.
if(PARLWISE_GGML_NATIVE AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  check_cxx_compiler_flag("-mno-amx-tile" PARLWISE_COMPILER_HAS_NO_AMX)
  if(PARLWISE_COMPILER_HAS_NO_AMX)
    target_compile_options(ggml-cpu PRIVATE -mno-amx-tile -mno-amx-int8 -mno-amx-bf16)
  endif()
endif()
set(PARLWISE_LLAMA_MODELS_DIR "${LLAMA_SOURCE_DIR}/models")

# llama.cpp's Jinja engine (common/jinja) with the two common files it needs, for chat
# templates that llama.cpp's built-in list does not carry.
set(_jinja "${LLAMA_SOURCE_DIR}/common")
add_library(parlwise_jinja STATIC
  ${_jinja}/jinja/caps.cpp ${_jinja}/jinja/lexer.cpp ${_jinja}/jinja/parser.cpp ${_jinja}/jinja/runtime.cpp
  ${_jinja}/jinja/string.cpp ${_jinja}/jinja/value.cpp ${_jinja}/json.cpp ${_jinja}/unicode.cpp)
target_include_directories(parlwise_jinja SYSTEM PUBLIC ${_jinja})
target_link_libraries(parlwise_jinja PUBLIC ggml PRIVATE nlohmann_json::nlohmann_json)
