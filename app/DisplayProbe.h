#pragma once

// Whether the window can be opened at all: on Linux, an X display named by
// DISPLAY that answers within answerWithinMs. Asked before the application
// object exists, so that a program started without a display, or with one
// that never answers (a server that accepts the connection or only listens,
// a forwarded display whose link is gone), says so instead of failing or
// waiting for ever inside the GUI toolkit. X11 is loaded only for the
// question (and left loaded: the window opens through it next); the program
// links nothing of it.
// Thread: the main thread, before the message loop; the connection is tried
// on a thread of its own, which is left behind when the display does not
// answer in time (the program then ends without calling Xlib again).
class DisplayProbe
{
public:
    // Long enough for a display forwarded over a slow link, short enough for
    // an owner waiting for a window.
    static constexpr int answerWithinMs = 5000;

    // True where a window needs no X display (Windows) or when one answers.
    static bool windowCanOpen();

    // The one line the program prints when it cannot.
    static constexpr const char* noDisplayText =
        "veltaro-firmware-updater: no display to open the window on; to update from this terminal, run: "
        "veltaro-firmware-updater --terminal";
};
