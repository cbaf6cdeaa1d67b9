# Every third-party library, found once and exposed as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(TBB REQUIRED)
find_package(LibArchive REQUIRED)
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# Standalone Asio (header only).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(taviscor_asio INTERFACE)
target_include_directories(taviscor_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks its aligned allocation from a libstdc++ macro that only exists
# once some standard header has been included, so a source that includes
# Asio first would allocate with operator new what another frees with free().
# One choice for every source keeps its recycled blocks consistent.
target_compile_definitions(taviscor_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(taviscor_asio INTERFACE Threads::Threads)
# g++ 12 takes the coroutine frame's own pair (aligned_alloc in its operator
# new, free() in its operator delete) for a mismatch once both are inlined
# into a coroutine; the pair matches, so that one warning is off for Asio users.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(taviscor_asio INTERFACE -Wno-mismatched-new-delete)
endif()
# Asio 1.22 looks for clang's coroutines in <experimental/coroutine>, which
# libstdc++ does not have; clang 19 has the standard ones it uses under g++.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(taviscor_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
add_library(taviscor::asio ALIAS taviscor_asio)

# ONNX Runtime from the cache that scripts/setup fills.
find_library(ONNXRUNTIME_LIBRARY onnxruntime PATHS "${TAVISCOR_ONNXRUNTIME_DIR}/lib" NO_DEFAULT_PATH REQUIRED)
add_library(taviscor_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(taviscor_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${TAVISCOR_ONNXRUNTIME_DIR}/include")
add_library(taviscor::onnxruntime ALIAS taviscor_onnxruntime)
set(CMAKE_BUILD_RPATH "${TAVISCOR_ONNXRUNTIME_DIR}/lib")

# The interpreter that has Debian's python3-onnx and python3-numpy.
set(TAVISCOR_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with onnx and numpy, for generated test models")
