# The Windows program, cross-built with cmake/mingw-w64-x86_64.cmake: one
# statically linked .exe with our own version block and manifest, and a test
# build of it that runs on the simulated bus under Wine.

# Static archives only, so that nothing but system DLLs is imported (zlib from
# libz-mingw-w64-dev also comes as an import library for zlib1.dll).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Debian's JUCE carries no copies of zlib, libpng and libjpeg; the target's
# own builds of them stand in.
pkg_check_modules(VELTARO_IMAGE_LIBS REQUIRED IMPORTED_TARGET libpng16 libjpeg zlib)
target_compile_definitions(VeltaroJuce PUBLIC
    JUCE_INCLUDE_ZLIB_CODE=0 JUCE_INCLUDE_PNGLIB_CODE=0 JUCE_INCLUDE_JPEGLIB_CODE=0)
target_include_directories(VeltaroJuce BEFORE PUBLIC ${CMAKE_SOURCE_DIR}/cmake/windows)
target_link_libraries(VeltaroJuce PUBLIC PkgConfig::VELTARO_IMAGE_LIBS)

# Our resource script (version block and manifest) replaces the one that JUCE
# generates, so the file carries exactly one version block and no icon.
get_target_property(veltaro_sources VeltaroFirmwareUpdater SOURCES)
list(FILTER veltaro_sources EXCLUDE REGEX "/resources\\.rc$")
set_property(TARGET VeltaroFirmwareUpdater PROPERTY SOURCES ${veltaro_sources})

# veltaro_windows_release(TARGET): what users download. Our version block and
# manifest; no symbol table; Windows may place it anywhere in the 64-bit
# address space and never runs its data (ASLR, high-entropy ASLR, DEP),
# whatever the linker's defaults. Built twice from the same commit, it is the
# same file: no link time stamp, and no path of the build machine (the
# sources, this build folder, the target's libraries) in the assertion texts
# the code carries.
function(veltaro_windows_release target)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/app/VeltaroFirmwareUpdater.rc)
    target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-s>
        -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--no-insert-timestamp)
    veltaro_windows_prefix_map(${target})
endfunction()
function(veltaro_windows_prefix_map target)
    target_compile_options(${target} PRIVATE
        -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
        -ffile-prefix-map=${CMAKE_BINARY_DIR}=build
        -ffile-prefix-map=${VELTARO_WINDOWS_DEPS}=deps)
endfunction()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/app/VeltaroFirmwareUpdater.rc APPEND PROPERTY
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/app/VeltaroFirmwareUpdater.manifest;${CMAKE_BINARY_DIR}/generated/VeltaroVersion.h")
veltaro_windows_release(VeltaroFirmwareUpdater)
veltaro_windows_prefix_map(VeltaroJuce)
veltaro_windows_prefix_map(VeltaroJuceCore)

# ---------------------------------------------------------------- the console program
# The terminal mode alone, for a console (cmd, PowerShell, a script, an SSH
# session): a Windows GUI program cannot write to the console it is started
# from, nor make the console wait for it. Only the engine and juce_core, no
# GUI module; the same hardening, resources and reproducibility as the window.
# Its entry lies in a folder of its own: term/*.cpp is the terminal mode that
# the window program carries too.
add_executable(VeltaroFirmwareUpdaterConsole ${CMAKE_SOURCE_DIR}/term/windows/ConsoleMain.cpp)
veltaro_strict_sources(${CMAKE_SOURCE_DIR}/term/windows/ConsoleMain.cpp)
target_link_libraries(VeltaroFirmwareUpdaterConsole PRIVATE
    VeltaroTerminal VeltaroEngine VeltaroJuceCore PkgConfig::LIBUSB)
set_target_properties(VeltaroFirmwareUpdaterConsole PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
veltaro_windows_release(VeltaroFirmwareUpdaterConsole)

# The compiler takes __DATE__ and __TIME__ from SOURCE_DATE_EPOCH (the last
# commit's time, set by tools/build-windows.sh); JUCE's core module is the
# one source that asks for them, so it is compiled again when that changes.
set(VELTARO_SOURCE_DATE_EPOCH "" CACHE STRING "SOURCE_DATE_EPOCH the build was configured with")
if(VELTARO_SOURCE_DATE_EPOCH)
    set_property(SOURCE ${JUCE_MODULES_DIR}/juce_core/juce_core.cpp DIRECTORY ${CMAKE_SOURCE_DIR}
        APPEND PROPERTY COMPILE_DEFINITIONS VELTARO_SOURCE_DATE_EPOCH=${VELTARO_SOURCE_DATE_EPOCH})
endif()

# ---------------------------------------------------------------- test builds
# The same objects as the programs, linked with the simulated bus in place of
# libusb; the bus reads DFUSIM_SCENARIO, DFUSIM_TRACE and DFUSIM_OUT at the
# first libusb_init. Built for the Wine tests only.
# JUCE_MINGW_LIBS: the system libraries that juce_core asks for under mingw
# (its "mingwLibs"); the programs get them through the modules themselves.
set(JUCE_MINGW_LIBS uuid wsock32 wininet version ole32 ws2_32 oleaut32 imm32 comdlg32 shlwapi rpcrt4 winmm)
add_executable(VeltaroFirmwareUpdaterSim WIN32 EXCLUDE_FROM_ALL
    $<TARGET_OBJECTS:VeltaroFirmwareUpdater>)
target_link_libraries(VeltaroFirmwareUpdaterSim PRIVATE
    VeltaroJuce VeltaroResources dfusim dfusim_environment
    PkgConfig::VELTARO_IMAGE_LIBS ${JUCE_MINGW_LIBS} dxgi)
set_target_properties(VeltaroFirmwareUpdaterSim PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(VeltaroFirmwareUpdaterSim VeltaroFirmwareUpdater)

add_executable(VeltaroFirmwareUpdaterConsoleSim EXCLUDE_FROM_ALL
    $<TARGET_OBJECTS:VeltaroFirmwareUpdaterConsole>)
target_link_libraries(VeltaroFirmwareUpdaterConsoleSim PRIVATE
    VeltaroJuceCore VeltaroResources dfusim dfusim_environment ${JUCE_MINGW_LIBS})
set_target_properties(VeltaroFirmwareUpdaterConsoleSim PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(VeltaroFirmwareUpdaterConsoleSim VeltaroFirmwareUpdaterConsole)

add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests-windows)
