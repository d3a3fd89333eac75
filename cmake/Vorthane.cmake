# Shared build helpers and third-party packages.
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(libzip REQUIRED)
find_package(pugixml REQUIRED)

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
pkg_check_modules(XLSXWRITER IMPORTED_TARGET xlsxwriter)
pkg_check_modules(POPPLER_CPP IMPORTED_TARGET poppler-cpp)
# avahi-client against the system daemon; avahi-core, the embedded responder,
# is linked from its static archive by src/lan_sync (see there).
pkg_check_modules(AVAHI IMPORTED_TARGET avahi-client)
pkg_get_variable(AVAHI_CORE_LIBDIR avahi-core libdir)

# Our own code builds without a warning. The test build (make build-test,
# which CI runs) makes every warning an error, so none lands; the release
# and bench builds only warn, because their optimiser finds warnings of its
# own (array bounds at -O2, say) that must not stop a shop's build. The
# third-party headers come in as system headers (the imported targets'
# -isystem directories and /usr/include), so their warnings never show.
option(VORTHANE_WARNINGS_AS_ERRORS "Make every compiler warning an error" OFF)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(VORTHANE_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reads Boost.Asio's coroutine frame allocator (its own operator
  # new and delete pair) as mismatched at the end of some coroutines; the
  # sanitizer build checks the real pairing at run time.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()

# vorthane_module(name SOURCES a.cpp ... DEPS target ...)
# One static library per src/<module>, target name vpos_<name>, headers included
# as "module/header.hpp" from the src/ root.
function(vorthane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vpos_${name} STATIC ${M_SOURCES})
  target_include_directories(vpos_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(vpos_${name} PUBLIC ${M_DEPS})
endfunction()

# vorthane_test(name SOURCES a.cpp ... DEPS target ... [LABELS l ...])
# One GoogleTest binary per tests/<module>, registered with CTest as one test.
# Tests get a private temporary HOME/XDG_DATA_HOME from the fixture helpers.
# Each runs in a network namespace of its own, loopback up: the programs the
# tests start listen on fixed ports, and test programs run side by side.
function(vorthane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gtest Threads::Threads)
  target_compile_definitions(test_${name} PRIVATE
    VORTHANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VORTHANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns.sh --own $<TARGET_FILE:test_${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
