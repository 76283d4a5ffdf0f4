# Cross build of the Windows x86-64 DLLs with MinGW-w64 (posix thread model,
# which std::thread and std::mutex need). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KXSM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KXSM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KXSM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KXSM_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${KXSM_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump of the target")

set(CMAKE_FIND_ROOT_PATH /usr/${KXSM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the C and C++ runtimes in, so the DLLs import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# zlib from Debian's MinGW package, linked in statically, so the DLLs import
# no zlib DLL.
set(ZLIB_LIBRARY /usr/${KXSM_MINGW_PREFIX}/lib/libz.a CACHE FILEPATH "static zlib of the target")
set(ZLIB_INCLUDE_DIR /usr/${KXSM_MINGW_PREFIX}/include CACHE PATH "zlib headers of the target")

find_program(KXSM_WINE NAMES wine wine64)
if(KXSM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KXSM_WINE})
endif()
