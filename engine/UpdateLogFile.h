#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Where the log of the last update lives, and writing it there: a file that
// each write replaces whole (a new file under a name of its own, renamed over
// the old one), so that a crash, a power cut or a full disk mid-write leaves
// the previous log or the new one, never a part of either. The log names the
// instrument's serial number and the times of an update: the folders it
// makes are the user's alone (0700) and so is the file (0600); a folder that
// someone else owns or may write in is not used, and neither is a log name
// that something else stands at (a link, a folder); on Windows the user's
// local application data is private already and JUCE's defaults stay.
// A write that cannot be done is given up and reported by its result, with
// the reason in a few plain words; the file system may still hold it up for
// as long as it likes, which is why the program writes through
// UpdateLogWriter.
// The same care holds for a name the user chooses (--log FILE): its folder
// must be the user's alone as well, or the copy is not written and the
// outcome says why.
// Thread: any; the program writes from UpdateLogWriter's thread. Two
// programs may write into one folder at once: the last rename wins.
class UpdateLogFile
{
public:
    static constexpr const char* fileName = "last-update.log";
    // Each write's new file is this followed by a random part, made
    // exclusively: two runs never share one, and nothing put there before
    // (a link, a FIFO) is opened. Leftovers of a crash older than
    // leftoverAgeSeconds are removed by the next write; younger ones may be
    // another run's write under way.
    static constexpr const char* temporaryPrefix = "last-update.log.new";
    static constexpr int leftoverAgeSeconds = 3600;

    explicit UpdateLogFile (juce::File folderToUse = defaultFolder());
    // The log under a name of the user's choosing, in that folder; each
    // write's new file is the name followed by ".new-" and a random part.
    UpdateLogFile (juce::File folderToUse, std::string nameToUse);
    // A chosen path, relative to the working folder unless absolute.
    static UpdateLogFile at (const std::string& path);

    // The user's application-data folder for the updater: on Windows
    // %LOCALAPPDATA%\Ostravend\Veltaro Firmware Updater, elsewhere
    // $XDG_STATE_HOME/veltaro-firmware-updater, or under the home folder's
    // .local/state when that is unset or not an absolute path. The home
    // folder is HOME when that is absolute, otherwise the one the password
    // database names for the effective user; never the root folder. No
    // folder at all (juce::File()) when there is no usable one.
    static juce::File defaultFolder();

    juce::File folder() const { return logFolder; }
    // The one place the log's path is made: the writer writes there and the
    // outcome texts name it.
    juce::File file() const;

    struct Result
    {
        bool written;
        // Why not, in a few plain words (empty when written).
        std::string why;
    };
    // Creates the folder if it is missing and replaces the file with `text`;
    // not written when either could not be done, when the folder or the log's
    // name cannot be trusted, or when the new file did not take the whole
    // text (the previous file is then kept).
    Result write (const std::string& text) const;

    // The reasons a write gives that a test or the writer also gives.
    static constexpr const char* noHomeText = "there is no home folder to keep it in";

    // The start of each write's new file (temporaryPrefix for the usual name).
    const std::string& newFilePrefix() const { return temporaryStart; }

private:
    juce::File logFolder;
    std::string name;
    std::string temporaryStart;
};
