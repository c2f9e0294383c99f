#include "UpdateLogFile.h"

#include "WholeWrite.h"

#include <ctime>
#include <random>
#include <system_error>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <cstdlib>
 #include <dirent.h>
 #include <fcntl.h>
 #include <pwd.h>
 #include <sys/stat.h>
 #include <unistd.h>
 #include <vector>
#endif

UpdateLogFile::UpdateLogFile (juce::File folderToUse)
    : logFolder (std::move (folderToUse)), name (fileName), temporaryStart (temporaryPrefix)
{
}

UpdateLogFile::UpdateLogFile (juce::File folderToUse, std::string nameToUse)
    : logFolder (std::move (folderToUse)), name (std::move (nameToUse)), temporaryStart (name + ".new")
{
}

UpdateLogFile UpdateLogFile::at (const std::string& path)
{
    const juce::File chosen = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
    return UpdateLogFile (chosen.getParentDirectory(), chosen.getFileName().toStdString());
}

juce::File UpdateLogFile::file() const
{
    return logFolder == juce::File() ? juce::File() : logFolder.getChildFile (juce::String (name));
}

namespace
{
// A name of its own for one write's new file.
std::string temporaryName (const std::string& prefix)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::mt19937_64 random ((uint64_t (source()) << 32) ^ source());
    std::string name = prefix + "-";
    for (int i = 0; i < 12; ++i)
        name += letters[random() % (sizeof (letters) - 1)];
    return name;
}
} // namespace

#if JUCE_WINDOWS

juce::File UpdateLogFile::defaultFolder()
{
    const juce::File appData = juce::File::getSpecialLocation (juce::File::windowsLocalAppData);
    if (appData == juce::File())
        return {};
    return appData.getChildFile ("Ostravend").getChildFile ("Veltaro Firmware Updater");
}

UpdateLogFile::Result UpdateLogFile::write (const std::string& text) const
{
    if (logFolder == juce::File())
        return { false, noHomeText };
    if (! logFolder.createDirectory().wasOk())
        return { false, logFolder.getFullPathName().toStdString() + " could not be made" };

    const juce::Time staleBefore = juce::Time::getCurrentTime() - juce::RelativeTime::seconds (leftoverAgeSeconds);
    for (const auto& leftover : logFolder.findChildFiles (juce::File::findFiles, false, juce::String (temporaryStart) + "*"))
        if (leftover.getLastModificationTime() < staleBefore)
            leftover.deleteFile();

    const juce::File temporary = logFolder.getChildFile (temporaryName (temporaryStart));
    bool whole = ! temporary.exists();
    if (whole)
    {
        juce::FileOutputStream out (temporary);
        whole = out.openedOk() && out.write (text.data(), text.size());
        out.flush();
        whole = whole && out.getStatus().wasOk();
    }
    whole = whole && temporary.getSize() == (juce::int64) text.size();
    if (whole && temporary.replaceFileIn (file()))
        return { true, {} };
    temporary.deleteFile();
    return { false, whole ? file().getFullPathName().toStdString() + " could not be replaced"
                          : "the disk did not take it whole" };
}

#else

namespace
{
std::string errorText (int error)
{
    return std::generic_category().message (error);
}

// An absolute path that is not the root folder itself.
bool usableFolder (const char* path)
{
    return path != nullptr && path[0] == '/' && std::string (path).find_first_not_of ('/') != std::string::npos;
}

// HOME when it is usable; otherwise what the password database says of the
// effective user (HOME unset, empty or relative, as under some service
// managers and `env -i`); nothing when that is not usable either.
juce::File homeFolder()
{
    const char* home = std::getenv ("HOME");
    if (usableFolder (home))
        return juce::File (home);

    const long suggested = ::sysconf (_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer (size_t (suggested > 0 ? suggested : 16384));
    passwd entry {};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r (::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize (buffer.size() * 2);
    if (error == 0 && found != nullptr && usableFolder (found->pw_dir))
        return juce::File (found->pw_dir);
    return {};
}

// Makes the folder and any missing folders above it, each the user's alone
// (what JUCE makes is open to everyone's reading). A folder that cannot be
// looked at (a file system gone, a permission) ends the write: only a
// folder that is not there is made.
bool makeFolder (const juce::File& folder, std::string& why)
{
    const std::string path = folder.getFullPathName().toStdString();
    struct stat status {};
    if (::stat (path.c_str(), &status) == 0)
    {
        if (S_ISDIR (status.st_mode))
            return true;
        why = path + " is not a folder";
        return false;
    }
    if (const int error = errno; error != ENOENT)
    {
        why = path + (error == ENOTDIR ? std::string (" is below something that is not a folder") : " could not be read (" + errorText (error) + ")");
        return false;
    }
    const juce::File parent = folder.getParentDirectory();
    if (parent == folder || ! makeFolder (parent, why))
        return false;
    if (::mkdir (path.c_str(), 0700) == 0)
        return true;
    const int error = errno;
    if (error == EEXIST && ::stat (path.c_str(), &status) == 0 && S_ISDIR (status.st_mode))
        return true;
    why = path + (error == EEXIST ? " is not a folder" : " could not be made (" + errorText (error) + ")");
    return false;
}

// Removes the new files of writes that never finished (a crash, a power cut).
void removeLeftovers (int folder, const std::string& prefix)
{
    const int listing = ::dup (folder);
    DIR* entries = listing < 0 ? nullptr : ::fdopendir (listing);
    if (entries == nullptr)
    {
        if (listing >= 0)
            ::close (listing);
        return;
    }
    const time_t staleBefore = std::time (nullptr) - UpdateLogFile::leftoverAgeSeconds;
    while (const dirent* entry = ::readdir (entries))
    {
        struct stat status {};
        if (std::string (entry->d_name).rfind (prefix, 0) == 0
            && ::fstatat (folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0
            && ! S_ISDIR (status.st_mode) && status.st_mtime < staleBefore)
            ::unlinkat (folder, entry->d_name, 0);
    }
    ::closedir (entries);
}

// The write itself, inside the folder opened as `folder`: everything is done
// relative to that descriptor, so that what was checked is what is written in,
// whatever happens to the path meanwhile.
UpdateLogFile::Result writeIn (int folder, const juce::File& target, const std::string& prefix, const std::string& text)
{
    const std::string folderPath = target.getParentDirectory().getFullPathName().toStdString();
    const std::string name = target.getFileName().toStdString();

    // Anyone who may write in the folder could swap the log for a link or
    // read the new file as it is written. The folders above it need no look:
    // everything below happens in this folder, held open, whatever becomes
    // of its path, and a folder swapped in would have to pass this check too.
    struct stat status {};
    if (::fstat (folder, &status) != 0)
    {
        const int error = errno;
        return { false, folderPath + " could not be read (" + errorText (error) + ")" };
    }
    if (status.st_uid != ::geteuid())
        return { false, folderPath + " belongs to someone else" };
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return { false, "others may write in " + folderPath };

    removeLeftovers (folder, prefix);

    // The rename would replace a link's name only, but something other than
    // the log standing there (a link, a second name of another file, a
    // folder) means the folder is not as this program leaves it.
    if (::fstatat (folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if (! S_ISREG (status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid())
            return { false, target.getFullPathName().toStdString() + " is not a plain file of its own" };
    }
    else if (const int error = errno; error != ENOENT)
        return { false, target.getFullPathName().toStdString() + " could not be read (" + errorText (error) + ")" };

    // Made exclusively: never a file (a link, a FIFO) that was there before.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        temporary = temporaryName (prefix);
        fd = ::openat (folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
    {
        const int error = errno;
        return { false, folderPath + " could not be written (" + errorText (error) + ")" };
    }

    // The mask may have taken more than the group's and others' bits.
    bool whole = ::fchmod (fd, 0600) == 0 && WholeWrite::to (fd, text.data(), text.size());
    int error = whole ? 0 : errno;
    // The file system's own word on what it holds: a write counted as whole
    // can still leave a shorter file on some file systems.
    whole = whole && ::fstat (fd, &status) == 0 && status.st_size == off_t (text.size());
    // On disk before it replaces the last log: a rename that reaches the disk
    // before the data would leave an empty log after a power cut.
    if (whole && ::fsync (fd) != 0)
        whole = false, error = errno;
    if (::close (fd) != 0 && whole)
        whole = false, error = errno;

    if (whole && ::renameat (folder, temporary.c_str(), folder, name.c_str()) == 0)
    {
        // The rename itself on disk too.
        ::fsync (folder);
        return { true, {} };
    }
    const int renameError = errno;
    ::unlinkat (folder, temporary.c_str(), 0);
    if (! whole)
        return { false, "the disk did not take it whole" + (error != 0 ? " (" + errorText (error) + ")" : std::string()) };
    return { false, target.getFullPathName().toStdString() + " could not be replaced (" + errorText (renameError) + ")" };
}
} // namespace

juce::File UpdateLogFile::defaultFolder()
{
    // A relative XDG_STATE_HOME is invalid and is to be ignored.
    const char* state = std::getenv ("XDG_STATE_HOME");
    if (usableFolder (state))
        return juce::File (state).getChildFile ("veltaro-firmware-updater");
    const juce::File home = homeFolder();
    if (home == juce::File())
        return {};
    return home.getChildFile (".local/state/veltaro-firmware-updater");
}

UpdateLogFile::Result UpdateLogFile::write (const std::string& text) const
{
    if (logFolder == juce::File())
        return { false, noHomeText };

    const juce::File target = file();
    const juce::File folderOfLog = target.getParentDirectory();
    std::string why;
    if (! makeFolder (folderOfLog, why))
        return { false, why };

    // Not through a link: the folder checked must be the one named.
    const int folder = ::open (folderOfLog.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
    {
        const int error = errno;
        return { false, folderOfLog.getFullPathName().toStdString()
                            + (error == ELOOP || error == ENOTDIR ? " is not a folder" : " could not be opened (" + errorText (error) + ")") };
    }
    Result result = writeIn (folder, target, temporaryStart, text);
    ::close (folder);
    return result;
}

#endif
