# Project-wide compile settings and the helpers every folder uses.

add_library(velm_options INTERFACE)
target_include_directories(velm_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(velm_options INTERFACE -Wall -Wextra)
if(VELM_WERROR)
    target_compile_options(velm_options INTERFACE -Werror)
endif()
# GCC 12 at -O3 misreads its own standard library: "text" + std::string&& and similar string
# copies, inlined into basic_string::_M_replace, give -Wrestrict warnings about sizes near
# PTRDIFF_MAX (GCC bug 105329, fixed in GCC 13), and such inlined copies give -Wstringop-overread
# of the same kind. Only these two warnings, only for that compiler, only where it optimises
# with -O3.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(velm_options INTERFACE
        "$<$<CONFIG:Release>:-Wno-restrict;-Wno-stringop-overread>")
endif()
# The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all): fortified
# libc calls where the optimiser can check them, stack protector, format checks, read-only
# relocations bound at start.
if(VELM_HARDENING)
    target_compile_options(velm_options INTERFACE -fstack-protector-strong -Wformat
        -Werror=format-security)
    if(NOT VELM_SANITIZE AND NOT VELM_FUZZ)
        # _FORTIFY_SOURCE needs optimisation; the sanitizers bring their own checks.
        target_compile_definitions(velm_options INTERFACE
            $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    endif()
    target_link_options(velm_options INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
if(VELM_SANITIZE)
    target_compile_options(velm_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(velm_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELM_FUZZ)
    target_compile_options(velm_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(velm_options INTERFACE -fsanitize=address,undefined)
endif()

# velm_add_library(NAME SOURCES...): one static library per folder.
function(velm_add_library name)
    add_library(${name} STATIC ${ARGN})
    target_link_libraries(${name} PUBLIC velm_options)
endfunction()

# velm_add_executable(NAME SOURCES...): a program of ours; it carries the version record.
function(velm_add_executable name)
    add_executable(${name} ${ARGN} $<TARGET_OBJECTS:velm_version_note>)
    target_link_libraries(${name} PRIVATE velm_options)
endfunction()

# velm_add_test(NAME SOURCES... LIBS libs...): one GoogleTest binary, its cases registered in CTest.
function(velm_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    velm_add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
        # No display of the developer's desktop: the tests of the windows start their own.
        PROPERTIES ENVIRONMENT "VELM_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};DISPLAY=;WAYLAND_DISPLAY=")
endfunction()

# The version note linked into every program (velm_add_executable). velm_version_note_object
# makes one with another version, for tests and sample programs.
function(velm_version_note_object name major minor release build)
    add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/platform/VersionNote.cpp)
    target_compile_definitions(${name} PRIVATE
        VELM_VERSION_MAJOR=${major} VELM_VERSION_MINOR=${minor}
        VELM_VERSION_RELEASE=${release} VELM_VERSION_BUILD=${build})
endfunction()
