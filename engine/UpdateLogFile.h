#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Where the log of the last update lives, and writing it there: a file that
// each write replaces whole (a new file renamed over the old one), so that a
// crash, a power cut or a full disk mid-write leaves the previous log or the
// new one, never a part of either. The log names the instrument's serial
// number and the times of an update: the folders it makes are the user's
// alone (0700) and so is the file (0600); on Windows the user's local
// application data is private already and JUCE's defaults stay.
// A write that cannot be done is given up and reported only by its result;
// the file system may still hold it up for as long as it likes, which is why
// the program writes through UpdateLogWriter.
// Thread: any; the program writes from UpdateLogWriter's thread.
class UpdateLogFile
{
public:
    static constexpr const char* fileName = "last-update.log";
    // The new log is written under a fixed name beside the old one, not a
    // random one: the folder is the user's own and private, so no one else
    // can put anything there, and a leftover of a crash is simply overwritten
    // by the next write instead of piling up. A test can put something that
    // misbehaves there (a FIFO, whose open for writing blocks until someone
    // reads it: a disk that hangs).
    static constexpr const char* temporaryName = "last-update.log.new";

    explicit UpdateLogFile (juce::File folderToUse = defaultFolder());

    // The user's application-data folder for the updater: on Windows
    // %LOCALAPPDATA%\Ostravend\Veltaro Firmware Updater, elsewhere
    // $XDG_STATE_HOME/veltaro-firmware-updater (~/.local/state when that is
    // unset or not an absolute path).
    static juce::File defaultFolder();

    juce::File folder() const { return logFolder; }
    juce::File file() const { return logFolder.getChildFile (fileName); }
    juce::File temporaryFile() const { return logFolder.getChildFile (temporaryName); }

    // Creates the folder if it is missing and replaces the file with `text`;
    // false when either could not be done, or when the new file did not take
    // the whole text (the previous file is then kept).
    bool write (const std::string& text) const;

private:
    juce::File logFolder;
};
