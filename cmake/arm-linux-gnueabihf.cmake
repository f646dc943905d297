# Cross build for 32-bit ARM (ARMv7-A with VFP and Thumb-2, the CPU family of
# Android's armeabi-v7a) with Debian's arm-linux-gnueabihf cross compilers.
# Programs built for the target (the test suites) run under qemu-user, which
# finds the target's libraries under /usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LVEMBY_CROSS_TRIPLE arm-linux-gnueabihf)
set(LVEMBY_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
