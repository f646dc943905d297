# Cross build for 64-bit ARM (the CPU family of Android's arm64-v8a) with
# Debian's aarch64-linux-gnu cross compilers. Programs built for the target
# (the test suites) run under qemu-user, which finds the target's libraries
# under /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LVEMBY_CROSS_TRIPLE aarch64-linux-gnu)
set(LVEMBY_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
