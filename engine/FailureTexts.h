#pragma once

#include <string_view>

// Every text other than the success text that the program can end an update
// with or show instead of searching, each named after where it arises, and a
// table of them all, each with what the owner does next, for whatever needs
// to walk the list (the terminal's report, tests, docs checks).
// The "Guru meditation" codes are fixed per site; their first digit names the
// phase: 2 initialising, 3 erasing, 4 programming.
// Thread: any; constant data.
struct FailureTexts
{
    // ---- the search and the USB library
    static constexpr const char* multipleInstruments =
        "Multiple Veltaros detected. \nOnly one can be updated. Please remove all but one\nVeltaro and re-run the updater.";
    static constexpr const char* usbNotStarted = "USB could not be started on this computer.";

    // ---- opening the instrument
    // libusb_open failed: on Windows mostly a driver libusb cannot use; on
    // Linux any failure but a refused access.
    static constexpr const char* openFailed =
        "Cannot communicate with the Veltaro.Please check you have the correct driver installed.";
    // libusb_open refused access (Linux): no udev rule gives the user the device.
    static constexpr const char* noPermission =
        "No permission to use the Veltaro's USB connection.\nInstall the updater's package, which brings the udev "
        "rule (for a build from source, see the README), then unplug and re-plug the Veltaro, or run the updater "
        "as a user with access.";
    static constexpr const char* claimFailed = "Guru meditation 0x212.";
    static constexpr const char* altSettingFailed = "Guru meditation 0x213.";

    // ---- bringing the boot loader to dfuIDLE
    static constexpr const char* statusRequestFailed = "Guru meditation 0x220.";
    static constexpr const char* applicationMode = "Guru meditation 0x221.";
    static constexpr const char* abortFailed = "Guru meditation 0x222.";
    static constexpr const char* clearStatusFailed = "Guru meditation 0x223.";
    static constexpr const char* unexpectedState = "Guru meditation 0x224.";

    // ---- the memory layout
    static constexpr const char* layoutUnusable = "Guru meditation 0x232.";
    static constexpr const char* noWritableSector = "Guru meditation 0x233.";
    static constexpr const char* imageDoesNotFit = "Guru meditation 0x234.";
    // The first writable group starts above the address the image is linked
    // to run from (a boot loader that keeps its first sectors read-only):
    // written there, the image would be reported written and never start.
    static constexpr const char* imageStartNotWritable = "Guru meditation 0x235.";
    static constexpr const char* initStepOutOfRange = "Guru meditation 0x240.";

    // ---- erasing
    static constexpr const char* eraseFailed = "Guru meditation 0x300.";

    // ---- programming
    // Refused, or no answer to the block's status poll: a cable pulled while
    // the block was being written ends here too.
    static constexpr const char* blockNotTaken = "Guru meditation 0x400.";
    static constexpr const char* setAddressFailed = "Guru meditation 0x410.";
    static constexpr const char* blockDownloadFailed = "Guru meditation 0x420.";
    static constexpr const char* readBackFailed = "Guru meditation 0x430.";
    // The boot loader reported the block written (write-protected sectors
    // are skipped silently; dfuERROR with status OK counts as done) but it
    // is not there.
    static constexpr const char* blockDiffers = "Guru meditation 0x440.";

    struct Entry
    {
        const char* id;     // the member's name: where the text arises
        const char* text;
        const char* advice; // what the owner does next: the "What to do" of README.md and the manual page
    };

    static constexpr Entry all[] = {
        { "multipleInstruments", multipleInstruments,
          "Disconnect all but the Veltaro to update; the updater then finds it by itself." },
        { "usbNotStarted", usbNotStarted,
          "Restart the computer and run the updater again." },
        { "openFailed", openFailed,
          "Windows: give the boot loader the WinUSB driver (README, Install, step 3). Then check the cable, put the Veltaro back into its boot loader and run the updater again." },
        { "noPermission", noPermission,
          "Install the updater's Debian package (it brings the rule) or, for a build from source, the rule in the README (\"On a real instrument\"); unplug and re-plug the Veltaro and run the updater again. Logged in over SSH or without a desktop: the rule gives the Veltaro to the group plugdev, so run sudo adduser $USER plugdev once, then log in again." },
        { "claimFailed", claimFailed,
          "Close other updaters and DFU tools, re-plug the Veltaro and run the updater again." },
        { "altSettingFailed", altSettingFailed,
          "Re-plug the Veltaro (another USB port, without a hub if you can) and run the updater again." },
        { "statusRequestFailed", statusRequestFailed,
          "Check the cable, put the Veltaro back into its boot loader and run the updater again." },
        { "applicationMode", applicationMode,
          "Put the Veltaro into its boot loader and run the updater again." },
        { "abortFailed", abortFailed,
          "Switch the Veltaro off, put it back into its boot loader and run the updater again." },
        { "clearStatusFailed", clearStatusFailed,
          "Switch the Veltaro off, put it back into its boot loader and run the updater again; if it comes back, send the log to support." },
        { "unexpectedState", unexpectedState,
          "Switch the Veltaro off, put it back into its boot loader and run the updater again." },
        { "layoutUnusable", layoutUnusable,
          "Re-plug the Veltaro and run the updater again; if it comes back, send the log to support." },
        { "noWritableSector", noWritableSector,
          "Send the log to support." },
        { "imageDoesNotFit", imageDoesNotFit,
          "Check that only the Veltaro is connected; if it was, send the log to support." },
        { "imageStartNotWritable", imageStartNotWritable,
          "Check that only the Veltaro is connected and that it is in its own boot loader; if it was, send the log to support." },
        { "initStepOutOfRange", initStepOutOfRange,
          "Run the updater again; send the log to support." },
        { "eraseFailed", eraseFailed,
          "Put the Veltaro back into its boot loader and run the updater again." },
        { "blockNotTaken", blockNotTaken,
          "Check the cable (another USB port, without a hub if you can), put the Veltaro back into its boot loader and run the updater again; if it comes back, send the log to support." },
        { "setAddressFailed", setAddressFailed,
          "Put the Veltaro back into its boot loader and run the updater again." },
        { "blockDownloadFailed", blockDownloadFailed,
          "Check the cable, put the Veltaro back into its boot loader and run the updater again." },
        { "readBackFailed", readBackFailed,
          "Check the cable, put the Veltaro back into its boot loader and run the updater again." },
        { "blockDiffers", blockDiffers,
          "Put the Veltaro back into its boot loader and run the updater again: a block the boot loader dropped is written anew. If it comes back, send the log to support (part of the flash may be write-protected)." },
    };

    // The advice for a text the engine ended with; nullptr for any other text
    // (the success text, or one this table does not know).
    static constexpr const char* adviceFor (std::string_view text)
    {
        for (const Entry& entry : all)
            if (text == entry.text)
                return entry.advice;
        return nullptr;
    }
};
