# Shared part of the cross toolchain files: Debian's cross compilers for
# LVEMBY_CROSS_TRIPLE, the target's libraries and headers under
# /usr/<triple>, and qemu-user (qemu-LVEMBY_CROSS_QEMU) to run what is built
# for the target (the test suites).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${LVEMBY_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LVEMBY_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${LVEMBY_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${LVEMBY_CROSS_QEMU} -L /usr/${LVEMBY_CROSS_TRIPLE})
