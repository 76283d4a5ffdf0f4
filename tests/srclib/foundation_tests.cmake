# Foundation library: strings, utilities, settings storage, locks.
kxsm_test(foundation_test
  string_test.cpp
  utility_test.cpp
  storage_test.cpp
  lock_test.cpp
  LIBS kx_srclib)
target_compile_definitions(foundation_test PRIVATE
  KXSM_BINARY_DIR="${KXSM_TARGET_PATH_PREFIX}$<TARGET_FILE_DIR:foundation_test>")

# The utilities' trace texts, written through the real trace library.
kxsm_test(utility_trace_test utility_trace_test.cpp LIBS kx_srclib)

# Digest and cipher primitives; libcrypto is the reference where it is
# packaged (not for the Windows cross build).
kxsm_test(crypto_test crypto_test.cpp LIBS kx_srclib)
target_include_directories(crypto_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/Lib)
if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(crypto_test PRIVATE OpenSSL::Crypto)
  target_compile_definitions(crypto_test PRIVATE KXSM_HAVE_OPENSSL=1)
endif()

# The gzip body file coder; the tests make their gzip data with zlib.
kxsm_test(compression_test compression_test.cpp LIBS kx_srclib)
find_package(ZLIB REQUIRED)
target_link_libraries(compression_test PRIVATE ZLIB::ZLIB)
target_include_directories(compression_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/Lib)
