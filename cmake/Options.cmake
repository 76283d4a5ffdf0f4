# Warning and sanitizer flags shared by every target.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                    -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-missing-field-initializers)
  # g++ 12 at -O3 reports false overlaps inside std::string (its bug 105329).
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict>)
endif()
if(KXSM_WERROR)
  add_compile_options(-Werror)
endif()
if(KXSM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Shared libraries are linked with every symbol resolved, except under
# clang's sanitizers: their runtime lives in the executable only.
set(KXSM_NO_UNDEFINED -Wl,--no-undefined)
if((KXSM_SANITIZE OR KXSM_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KXSM_NO_UNDEFINED "")
endif()

# ThreadSanitizer: a build of its own, since it cannot share a process with
# AddressSanitizer.
option(KXSM_TSAN "Build with ThreadSanitizer" OFF)
if(KXSM_TSAN)
  if(KXSM_SANITIZE)
    message(FATAL_ERROR "KXSM_TSAN and KXSM_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
