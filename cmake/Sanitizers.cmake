# The sanitizer build's one difference from the test build, brought in by
# scripts/sanitizer-tests.sh as CMAKE_PROJECT_INCLUDE so that no module's
# CMakeLists.txt knows of it: the targets named in VORTHANE_SANITIZE are
# compiled with AddressSanitizer and UndefinedBehaviorSanitizer, and every
# other target exactly as the test build compiles it. Those others' objects
# are then the compiler cache's entries from the test build, so the stage
# pays only for what it instruments. A program that is named, or links a
# library that is, links the sanitizers' runtime, which watches the
# allocator for instrumented and plain code alike; the others do not (the
# PDF reader's helper bounds its own address space, which the runtime's
# shadow memory would not fit in).
set(VORTHANE_SANITIZE "" CACHE STRING "Targets compiled with AddressSanitizer and UndefinedBehaviorSanitizer")
# An undefined operation stops the program as an address fault does. GCC 12
# sees uninitialised values inside libstdc++ (<regex>, std::expected) through
# the instrumentation that a plain build does not; the test build keeps that
# warning, as an error, for the same code without it.
set(VORTHANE_SANITIZE_OPTIONS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    -Wno-maybe-uninitialized)

function(_vorthane_sanitize_targets)
  foreach(target IN LISTS VORTHANE_SANITIZE)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "VORTHANE_SANITIZE names ${target}, which this build does not define")
    endif()
    target_compile_options(${target} PRIVATE ${VORTHANE_SANITIZE_OPTIONS})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    else()
      target_link_options(${target} INTERFACE -fsanitize=address,undefined)
    endif()
  endforeach()
endfunction()

# Read once every directory has defined its targets: at the end of the top one.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vorthane_sanitize_targets)
