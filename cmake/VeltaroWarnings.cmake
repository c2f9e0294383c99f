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
