# Trace formatter tests (included from this folder's CMakeLists.txt).
kxsm_test(trace_format_test trace_format_test.cpp LIBS kx_srclib)

set(_kx_reject_cases
  "1=integer_size_does_not_match"
  "2=integer_size_does_not_match"
  "3=string_width_does_not_match"
  "4=string_width_does_not_match"
  "5=too_few_arguments"
  "6=too_many_arguments"
  "7=integer_conversion_needs_integer"
  "8=string_conversion_needs_string"
  "9=percent_n_not_allowed"
  "10=unsupported_argument_type"
  "11=not a constant expression|is not a constant|call to consteval")
list(JOIN _kx_reject_cases "," _kx_reject_cases)
add_test(NAME trace_format_compile_errors
  COMMAND ${CMAKE_COMMAND}
          "-DCOMPILER=${CMAKE_CXX_COMPILER}"
          "-DFLAGS=-std=c++20 -I${PROJECT_SOURCE_DIR}/Common/srclib -I${PROJECT_SOURCE_DIR}/Common/platform -I${PROJECT_SOURCE_DIR}/include"
          "-DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/trace_format_reject.cpp"
          "-DCASES=${_kx_reject_cases}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/expect_compile_error.cmake)
