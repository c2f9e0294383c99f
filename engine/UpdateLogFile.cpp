#include "UpdateLogFile.h"

UpdateLogFile::UpdateLogFile (juce::File folderToUse)
    : folder (std::move (folderToUse))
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

bool UpdateLogFile::write (const std::string& text) const
{
    if (! folder.createDirectory().wasOk())
        return false;

    // juce::File::replaceWithText would rename a half-written file over the
    // last good one and retry a failed rename with pauses; neither is wanted.
    const juce::File target = file();
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temporary.getFile());
        if (out.failedToOpen())
            return false;
        if (! out.write (text.data(), text.size()))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return temporary.getFile().replaceFileIn (target);
}
