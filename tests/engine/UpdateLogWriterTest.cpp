// The writer of the log: off the caller's path, only the newest text, a
// bounded wait, and an end that a hung disk cannot hold up. A hung disk is a
// file system that stops answering (BlockingLogFolder); the waits given to
// things that must happen are generous, and a test that would otherwise hang
// has a watchdog release the FIFO and then fails.

#include "BlockingLogFolder.h"
#include "UpdateLogWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <sys/inotify.h>

namespace
{
constexpr int generousMs = 10000;
constexpr int watchdogMs = 15000;

// Counts the logs put in place in a folder: renames onto the log's name.
// The renames away from the new file's name are watched as well, only so
// that two renames in a row are not merged into one event.
class LogsPutInPlace
{
public:
    explicit LogsPutInPlace (const juce::File& folder)
        : fd (inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
        inotify_add_watch (fd, folder.getFullPathName().toRawUTF8(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~LogsPutInPlace() { ::close (fd); }

    int count()
    {
        alignas (inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read (fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && std::string (event->name) == UpdateLogFile::fileName)
                    ++renames;
                at += ssize_t (sizeof (inotify_event) + event->len);
            }
        return renames;
    }

private:
    int fd;
    int renames = 0;
};

class LogWriter : public ::testing::Test
{
protected:
    juce::TemporaryFile scratch;
    juce::File folder = scratch.getFile().getChildFile ("veltaro-firmware-updater");

    void SetUp() override { ASSERT_TRUE (folder.createDirectory().wasOk()); }
    void TearDown() override { scratch.getFile().deleteRecursively(); }
};
} // namespace

TEST_F (LogWriter, OnAWorkingDiskEachWaitEndsWithTheNewestTextInTheFile)
{
    UpdateLogWriter writer ((UpdateLogFile (folder)));
    for (const char* text : { "phase Initialising\n", "phase Erasing\n", "outcome: Update Complete\n" })
    {
        writer.submit (text);
        ASSERT_TRUE (writer.waitUntilWritten (generousMs));
        EXPECT_EQ (writer.file().file().loadFileAsString(), text);
    }
}

TEST_F (LogWriter, ATextHandedOverWhileAWriteHangsReplacesTheOneWaitingAndSubmitNeverWaits)
{
    LogsPutInPlace logs (folder);
    BlockingLogFolder disk (folder);
    if (! disk.isBlocking())
        GTEST_SKIP() << "a hung disk needs a FUSE mount (root)";
    disk.releaseAfter (watchdogMs);
    UpdateLogWriter writer (disk.file());

    writer.submit ("hung\n");
    ASSERT_TRUE (disk.waitForHungWriter (generousMs));
    // Each returns while the first write is held in the disk.
    for (int i = 0; i < 50; ++i)
        writer.submit ("replaced " + std::to_string (i) + "\n");
    writer.submit ("newest\n");
    EXPECT_FALSE (disk.hadToRelease()) << "submit waited for the disk";

    disk.release();
    ASSERT_TRUE (writer.waitUntilWritten (generousMs));
    // The hung write failed with its file system; of the rest, only the newest.
    EXPECT_EQ (writer.file().file().loadFileAsString(), "newest\n");
    EXPECT_EQ (logs.count(), 1);
}

TEST_F (LogWriter, TheBoundedWaitGivesUpWhileAWriteHangsAndSucceedsOnceItReturns)
{
    BlockingLogFolder disk (folder);
    if (! disk.isBlocking())
        GTEST_SKIP() << "a hung disk needs a FUSE mount (root)";
    disk.releaseAfter (watchdogMs);
    UpdateLogWriter writer (disk.file());

    writer.submit ("hung\n");
    ASSERT_TRUE (disk.waitForHungWriter (generousMs));
    EXPECT_FALSE (writer.waitUntilWritten (100));
    EXPECT_FALSE (disk.hadToRelease()) << "the bounded wait waited for the disk";

    writer.submit ("after\n");
    disk.release();
    EXPECT_TRUE (writer.waitUntilWritten (generousMs));
    EXPECT_EQ (writer.file().file().loadFileAsString(), "after\n");
}

TEST_F (LogWriter, DestroyingAWriterWhoseWriteHangsReturnsAndLeavesThePreviousLog)
{
    ASSERT_TRUE (UpdateLogFile (folder).file().replaceWithText ("the update before\n", false, false, nullptr));
    BlockingLogFolder disk (folder);
    if (! disk.isBlocking())
        GTEST_SKIP() << "a hung disk needs a FUSE mount (root)";
    disk.releaseAfter (watchdogMs);
    {
        UpdateLogWriter writer (disk.file());
        writer.submit ("hung\n");
        ASSERT_TRUE (disk.waitForHungWriter (generousMs));
        writer.submit ("the program was closed during the update\n");
    }
    EXPECT_FALSE (disk.hadToRelease()) << "the destructor waited for the disk";

    // The thread let go finds its state when the disk answers at last (with
    // an error), and ends.
    disk.release();
    disk.waitForReader();
    EXPECT_EQ (disk.file().file().loadFileAsString(), "the update before\n");
}

TEST_F (LogWriter, DestroyingAWriterOnAWorkingDiskWritesTheTextStillWaiting)
{
    ASSERT_TRUE (UpdateLogFile (folder).file().replaceWithText ("the update before\n", false, false, nullptr));
    {
        UpdateLogWriter writer ((UpdateLogFile (folder)));
        writer.submit ("phase Programming\n");
        writer.submit ("the program was closed during the update\n");
    }
    EXPECT_EQ (UpdateLogFile (folder).file().loadFileAsString(), "the program was closed during the update\n");
}

TEST_F (LogWriter, TheWriterSaysWhetherTheNewestTextReachedTheDiskAndWhyNot)
{
    {
        UpdateLogWriter writer ((UpdateLogFile (folder)));
        writer.submit ("written\n");
        ASSERT_TRUE (writer.waitUntilWritten (generousMs));
        EXPECT_TRUE (writer.lastResult().written) << writer.lastResult().why;
    }
    {
        const juce::File aFile = scratch.getFile().getChildFile ("a-file");
        ASSERT_TRUE (aFile.replaceWithText ("not a folder"));
        UpdateLogWriter writer ((UpdateLogFile (aFile.getChildFile ("veltaro-firmware-updater"))));
        writer.submit ("not written\n");
        ASSERT_TRUE (writer.waitUntilWritten (generousMs));
        EXPECT_FALSE (writer.lastResult().written);
        EXPECT_NE (writer.lastResult().why.find ("is below something that is not a folder"), std::string::npos)
            << writer.lastResult().why;
    }

    BlockingLogFolder disk (folder);
    if (! disk.isBlocking())
        GTEST_SKIP() << "a hung disk needs a FUSE mount (root)";
    disk.releaseAfter (watchdogMs);
    UpdateLogWriter writer (disk.file());
    writer.submit ("hung\n");
    ASSERT_TRUE (disk.waitForHungWriter (generousMs));
    EXPECT_FALSE (writer.lastResult().written);
    EXPECT_EQ (writer.lastResult().why, UpdateLogWriter::unansweredText);
    disk.release();
    ASSERT_TRUE (writer.waitUntilWritten (generousMs));
    EXPECT_FALSE (writer.lastResult().written) << "the write held in a file system that went away";
}
