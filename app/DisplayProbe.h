#pragma once

// Whether the window can be opened at all: on Linux, an X display named by
// DISPLAY that answers. Asked before the application object exists, so that a
// program started without a display says so instead of failing inside the
// GUI toolkit. X11 is loaded only for the question (and left loaded: the
// window opens through it next); the program links nothing of it.
// Thread: the main thread, before the message loop.
class DisplayProbe
{
public:
    // True where a window needs no X display (Windows) or when one answers.
    static bool windowCanOpen();

    // The one line the program prints when it cannot.
    static constexpr const char* noDisplayText =
        "veltaro-firmware-updater: no display to open the window on; to update from this terminal, run: "
        "veltaro-firmware-updater --terminal";
};
