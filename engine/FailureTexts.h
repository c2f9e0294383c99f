#pragma once

// Every text other than the success text that the program can end an update
// with or show instead of searching, each named after where it arises, and a
// table of them all for whatever needs to walk the list (tests, docs checks).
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
    static constexpr const char* initStepOutOfRange = "Guru meditation 0x240.";

    // ---- erasing
    static constexpr const char* eraseFailed = "Guru meditation 0x300.";

    // ---- programming
    static constexpr const char* blockNotTaken = "Guru meditation 0x400.";
    static constexpr const char* setAddressFailed = "Guru meditation 0x410.";
    static constexpr const char* blockDownloadFailed = "Guru meditation 0x420.";
    static constexpr const char* readBackFailed = "Guru meditation 0x430.";
    static constexpr const char* blockDiffers = "Guru meditation 0x440.";

    struct Entry
    {
        const char* id;   // the member's name: where the text arises
        const char* text;
    };

    static constexpr Entry all[] = {
        { "multipleInstruments", multipleInstruments },
        { "usbNotStarted", usbNotStarted },
        { "openFailed", openFailed },
        { "noPermission", noPermission },
        { "claimFailed", claimFailed },
        { "altSettingFailed", altSettingFailed },
        { "statusRequestFailed", statusRequestFailed },
        { "applicationMode", applicationMode },
        { "abortFailed", abortFailed },
        { "clearStatusFailed", clearStatusFailed },
        { "unexpectedState", unexpectedState },
        { "layoutUnusable", layoutUnusable },
        { "noWritableSector", noWritableSector },
        { "imageDoesNotFit", imageDoesNotFit },
        { "initStepOutOfRange", initStepOutOfRange },
        { "eraseFailed", eraseFailed },
        { "blockNotTaken", blockNotTaken },
        { "setAddressFailed", setAddressFailed },
        { "blockDownloadFailed", blockDownloadFailed },
        { "readBackFailed", readBackFailed },
        { "blockDiffers", blockDiffers },
    };
};
