# Our own code is held to -Wall -Wextra -Werror. JUCE's module sources are
# compiled into the same targets, so the flags go on our source files only.
# Source file properties belong to a directory: they reach the targets made in
# the directory that calls this (and the top one), so a directory whose
# targets compile shared sources names them again.
function(veltaro_strict_sources)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Werror")
endfunction()

# For targets that hold nothing but our own code.
function(veltaro_strict_target target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# VELTARO_QUICK_TESTS (set by ./dev for the sanitizer builds): the tests' own
# sources at -O0 with line tables only. Instrumented at -O2 with full debug
# information a test source took 13 s of CPU, at -O0 -g1 under 5 s; the
# sanitizers check the code just as well (better: nothing is optimised away),
# a report still names each frame's file and line, and the code under test
# keeps the build type's flags. The plain build keeps them for the tests too,
# for the warnings that only the optimiser finds.
option(VELTARO_QUICK_TESTS "Compile the tests' own sources at -O0 with line tables only" OFF)
function(veltaro_test_sources)
    if(VELTARO_QUICK_TESTS)
        set_property(SOURCE ${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}
            APPEND PROPERTY COMPILE_OPTIONS -O0 -g1)
    endif()
endfunction()
