// The worker's log of an update, with the real engine on the simulated bus:
// written before the final dialog, replacing the last one, and, when it
// cannot be written or its disk hangs, changing nothing the user or the
// instrument sees and keeping no one waiting.

#include "PanelHarness.h"
#include "STM32USBUpdater.h"

#include "engine/BlockingLogFolder.h"

#include "SimBus.h"

#include <gtest/gtest.h>

#include <mutex>

namespace
{
// What an update showed the user, what reached the instrument, and the log
// file as it stood when the final dialog opened.
struct Seen
{
    std::vector<juce::String> dialogs;
    std::vector<juce::String> spoken;
    std::vector<std::string> requests;
    bool logWasAFile = false;
    juce::String logAtDialog;
};

juce::Component* childNamed (juce::Component& parent, const char* name)
{
    for (auto* c : parent.getChildren())
        if (c->getName() == name)
            return c;
    return nullptr;
}

// How far an update goes: to its final dialog, or until the first block of
// the image has been sent, when the panel is closed.
enum class Until { finalDialog, programming };

bool blockSent()
{
    for (const auto& line : dfusim::SimBus::instance().transcript())
        if (line.rfind ("DNLOAD wValue=2 ", 0) == 0)
            return true;
    return false;
}

// One update on a simulated instrument, clicked as a user would, with the
// log going to `logFolder`. To its final dialog, the image is cut to two
// sectors and the flash takes no time, so the run is short; to be closed
// while programming, the whole image is written at the flash's own pace, so
// the close comes well before the end. The pauses between searches and steps
// are a few milliseconds.
// A folder that hangs is not looked at: the look would hang the test too.
Seen updateWithLogIn (const juce::File& logFolder, const dfusim::Fault* fault, Until until = Until::finalDialog,
                      bool folderHangs = false)
{
    auto& bus = dfusim::SimBus::instance();
    bus.reset();
    bus.setTimeScale (until == Until::programming ? 1.0 : 0.0);
    const auto id = bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
    if (fault != nullptr)
        bus.inject (id, *fault);

    auto updater = std::make_unique<STM32USBUpdater>();
    if (until == Until::finalDialog)
        updater->imageSize = 4096;
    updater->pollIntervalMs = 2;

    Seen seen;
    std::mutex mutex;
    const UpdateLogFile logFile (logFolder);
    {
        UIComponent panel (std::move (updater),
            [&] (const juce::String& title, const juce::String& body) {
                const std::lock_guard<std::mutex> lock (mutex);
                seen.dialogs.push_back (title + ": " + body);
                if (folderHangs)
                    return;
                seen.logWasAFile = logFile.file().existsAsFile();
                seen.logAtDialog = logFile.file().loadFileAsString();
            },
            [&] (const juce::String& text) {
                const std::lock_guard<std::mutex> lock (mutex);
                seen.spoken.push_back (text);
            },
            logFile);

        auto* button = dynamic_cast<juce::Button*> (childNamed (panel, "Update Button"));
        EXPECT_NE (button, nullptr);
        if (button == nullptr || ! PanelHarness::pumpUntil ([&] { return button->isEnabled(); }))
            return seen;
        button->triggerClick();
        if (until == Until::programming)
        {
            EXPECT_TRUE (PanelHarness::pumpUntil (blockSent, 20000));
            EXPECT_TRUE (panel.isThreadRunning());
        }
        else
        {
            EXPECT_TRUE (PanelHarness::pumpUntil ([&] { return ! panel.isThreadRunning(); }, 20000));
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        }
    }
    seen.requests = bus.transcript();
    bus.reset();
    return seen;
}

juce::String lastLine (const juce::String& text)
{
    return juce::StringArray::fromLines (text.trimEnd()).strings.getLast();
}

class LogFolders : public ::testing::Test
{
protected:
    juce::TemporaryFile scratch;
    juce::File root = scratch.getFile();

    void SetUp() override { ASSERT_TRUE (root.createDirectory().wasOk()); }
    void TearDown() override { root.deleteRecursively(); }
};
} // namespace

TEST_F (LogFolders, TheLogIsOnDiskWhenTheFinalDialogOpensEndingWithTheOutcomeAndReplacingTheLastOne)
{
    auto unplugged = dfusim::Fault {};
    unplugged.kind = dfusim::FaultKind::Unplug;
    unplugged.request = dfusim::RequestKind::Block;
    unplugged.occurrence = 2;

    struct Case { const char* name; const dfusim::Fault* fault; const char* last; };
    const Case cases[] = {
        { "complete", nullptr, "outcome: Update Complete (in TidyingUp): Veltaro firmware successfully updated" },
        { "failed", &unplugged, "outcome: Update Failed (in Programming): Guru meditation 0x4" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const juce::File folder = root.getChildFile (c.name).getChildFile ("veltaro-firmware-updater");
        ASSERT_TRUE (folder.createDirectory().wasOk());
        ASSERT_TRUE (folder.getChildFile ("last-update.log").replaceWithText ("the update before\n"));

        const Seen seen = updateWithLogIn (folder, c.fault);
        ASSERT_EQ (seen.dialogs.size(), 1u);
        EXPECT_TRUE (seen.logWasAFile);
        EXPECT_TRUE (seen.logAtDialog.startsWith ("Veltaro Firmware Updater: the last update\n")) << seen.logAtDialog;
        EXPECT_FALSE (seen.logAtDialog.contains ("the update before"));
        EXPECT_TRUE (lastLine (seen.logAtDialog).fromFirstOccurrenceOf (" ms  ", false, false).startsWith (c.last))
            << lastLine (seen.logAtDialog);
        EXPECT_TRUE (seen.logAtDialog.contains ("\nserial: FFFFFFFEFFFF\n"));
    }
}

TEST_F (LogFolders, ALogThatCannotBeWrittenChangesNothingOfTheUpdateAndShowsNothing)
{
    auto unplugged = dfusim::Fault {};
    unplugged.kind = dfusim::FaultKind::Unplug;
    unplugged.request = dfusim::RequestKind::Block;
    unplugged.occurrence = 2;

    const juce::File notAFolder = root.getChildFile ("state");
    ASSERT_TRUE (notAFolder.replaceWithText ("a file where the folder would go"));

    const dfusim::Fault* const faults[] = { nullptr, &unplugged };
    for (const dfusim::Fault* fault : faults)
    {
        SCOPED_TRACE (fault == nullptr ? "complete" : "failed");
        const Seen written = updateWithLogIn (root.getChildFile ("writable"), fault);
        const Seen unwritten = updateWithLogIn (notAFolder.getChildFile ("veltaro-firmware-updater"), fault);

        ASSERT_EQ (written.dialogs.size(), 1u);
        EXPECT_TRUE (written.logWasAFile);
        EXPECT_FALSE (unwritten.logWasAFile);
        EXPECT_EQ (unwritten.dialogs, written.dialogs);
        EXPECT_EQ (unwritten.spoken, written.spoken);
        EXPECT_EQ (unwritten.requests, written.requests);
        EXPECT_EQ (notAFolder.loadFileAsString(), "a file where the folder would go");
    }
}

TEST_F (LogFolders, AnUpdateWhoseLogFolderHangsCompletesShowsItsDialogAndItsPanelClosesAtOnce)
{
    BlockingLogFolder disk (root.getChildFile ("hung").getChildFile ("veltaro-firmware-updater"));
    if (! disk.isBlocking())
        GTEST_SKIP() << "a hung disk needs a FUSE mount (root)";
    // Only a worker or a destructor held by the disk lets it get this far.
    disk.releaseAfter (60000);
    const Seen written = updateWithLogIn (root.getChildFile ("writable"), nullptr);

    const Seen hung = updateWithLogIn (disk.file().folder(), nullptr, Until::finalDialog, true);
    EXPECT_FALSE (disk.hadToRelease()) << "the update or the panel's end waited for the disk";
    ASSERT_EQ (hung.dialogs.size(), 1u);
    EXPECT_TRUE (hung.dialogs[0].startsWith ("Update Complete: ")) << hung.dialogs[0];
    EXPECT_EQ (hung.dialogs, written.dialogs);
    EXPECT_EQ (hung.requests, written.requests);
    disk.release();
    EXPECT_FALSE (disk.file().file().exists());
}

TEST_F (LogFolders, ClosingThePanelMidUpdateWhileItsLogFolderHangsEndsTheWorkerAtOnce)
{
    BlockingLogFolder disk (root.getChildFile ("hung").getChildFile ("veltaro-firmware-updater"));
    if (! disk.isBlocking())
        GTEST_SKIP() << "a hung disk needs a FUSE mount (root)";
    disk.releaseAfter (60000);
    const Seen closed = updateWithLogIn (disk.file().folder(), nullptr, Until::programming, true);

    EXPECT_FALSE (disk.hadToRelease()) << "the update or the panel's end waited for the disk";
    EXPECT_TRUE (closed.dialogs.empty());
    ASSERT_FALSE (closed.requests.empty());
    EXPECT_EQ (closed.requests.back(), "CLOSE");
}
