#include "UpdateLogFile.h"

#include "WholeWrite.h"

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

UpdateLogFile::UpdateLogFile (juce::File folderToUse)
    : logFolder (std::move (folderToUse))
{
}

juce::File UpdateLogFile::defaultFolder()
{
#if JUCE_WINDOWS
    return juce::File::getSpecialLocation (juce::File::windowsLocalAppData)
        .getChildFile ("Ostravend")
        .getChildFile ("Veltaro Firmware Updater");
#else
    // A relative XDG_STATE_HOME is invalid and is to be ignored.
    const juce::String state = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    const juce::File base = juce::File::isAbsolutePath (state)
        ? juce::File (state)
        : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
    return base.getChildFile ("veltaro-firmware-updater");
#endif
}

#if JUCE_WINDOWS

bool UpdateLogFile::write (const std::string& text) const
{
    if (! logFolder.createDirectory().wasOk())
        return false;

    const juce::File temporary = temporaryFile();
    bool whole = temporary.deleteFile();
    if (whole)
    {
        juce::FileOutputStream out (temporary);
        whole = out.openedOk() && out.write (text.data(), text.size());
        out.flush();
        whole = whole && out.getStatus().wasOk();
    }
    whole = whole && temporary.getSize() == (juce::int64) text.size();
    if (whole && temporary.replaceFileIn (file()))
        return true;
    temporary.deleteFile();
    return false;
}

#else

namespace
{
// Makes the folder and any missing folders above it, each the user's alone
// (what JUCE makes is open to everyone's reading).
bool makeFolder (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;
    const juce::File parent = folder.getParentDirectory();
    if (parent == folder || ! makeFolder (parent))
        return false;
    return ::mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0 || (errno == EEXIST && folder.isDirectory());
}

} // namespace

bool UpdateLogFile::write (const std::string& text) const
{
    if (! makeFolder (logFolder))
        return false;

    const std::string temporary = temporaryFile().getFullPathName().toStdString();
    // A leftover is taken over and truncated; it may have had any mode, so the
    // mode is set again. Only a plain file will do: what a link leads to is
    // not ours to write, and the size of anything else says nothing. Whatever
    // is refused is removed, so that the next write starts afresh.
    const int fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        ::unlink (temporary.c_str());
        return false;
    }

    struct stat status {};
    bool whole = ::fstat (fd, &status) == 0 && S_ISREG (status.st_mode) && ::fchmod (fd, 0600) == 0
                 && WholeWrite::to (fd, text.data(), text.size());
    // The file system's own word on what it holds: a write counted as whole
    // can still leave a shorter file on some file systems.
    whole = whole && ::fstat (fd, &status) == 0 && status.st_size == off_t (text.size());
    // On disk before it replaces the last log: a rename that reaches the disk
    // before the data would leave an empty log after a power cut.
    whole = whole && ::fsync (fd) == 0;
    whole = ::close (fd) == 0 && whole;

    if (whole && ::rename (temporary.c_str(), file().getFullPathName().toRawUTF8()) == 0)
        return true;
    ::unlink (temporary.c_str());
    return false;
}

#endif
