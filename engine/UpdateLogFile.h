#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Where the log of the last update lives, and writing it there: a file that
// each write replaces whole (a new file renamed over the old one), so that a
// crash or a power cut mid-write leaves the previous log or the new one.
// A write that cannot be done is given up at once and reported only by its
// result: the log must never hold up or end an update.
// Thread: any; the program writes from the update worker.
class UpdateLogFile
{
public:
    static constexpr const char* fileName = "last-update.log";

    explicit UpdateLogFile (juce::File folderToUse = defaultFolder());

    // The user's application-data folder for the updater: on Windows
    // %LOCALAPPDATA%\Ostravend\Veltaro Firmware Updater, elsewhere
    // $XDG_STATE_HOME/veltaro-firmware-updater (~/.local/state when that is
    // unset or not an absolute path).
    static juce::File defaultFolder();

    juce::File file() const { return folder.getChildFile (fileName); }

    // Creates the folder if it is missing and replaces the file with `text`;
    // false when either could not be done (the previous file is then kept).
    bool write (const std::string& text) const;

private:
    juce::File folder;
};
