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
