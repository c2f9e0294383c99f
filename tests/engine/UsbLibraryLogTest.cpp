// libusb's own error lines: into the update's log, never onto standard error.

#include "EngineTestSupport.h"

#include "UpdateLog.h"
#include "UsbLibraryLog.h"

#include <string>
#include <thread>
#include <vector>

using namespace enginetest;
using dfusim::FaultKind;

namespace
{
// An empty subclass gives these tests a suite name of their own on the shared fixture.
class UsbLibraryLines : public SimBusTest
{
};

// Splits the rendered log at its newlines and keeps empty lines. Text after the last newline is
// left out: "a\nb\nc" gives "a" and "b".
std::vector<std::string> logLines (const UpdateLog& log)
{
    std::vector<std::string> lines;
    const std::string text = log.render();
    for (size_t at = 0, end; (end = text.find ('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back (text.substr (at, end - at));
    return lines;
}

// The line's text after its time stamp ("      12 ms  ").
std::string withoutStamp (const std::string& line)
{
    // The separator is five characters long, hence the 5 below; a line without it comes back
    // unchanged.
    const auto at = line.find (" ms  ");
    return at == std::string::npos ? line : line.substr (at + 5);
}
} // namespace

TEST_F (UsbLibraryLines, ARefusedOpenPutsLibusbsTwoLinesIntoTheLogJustBeforeTheOpenAndNothingOnStandardError)
{
    const auto id = bus.attach();
    auto refused = fault (FaultKind::OpenFails);
    refused.error = LIBUSB_ERROR_ACCESS;
    bus.inject (id, refused);

    // Capturing starts before the updater exists and ends after it is destroyed, so output from
    // either end of its life counts too.
    testing::internal::CaptureStderr();
    std::vector<std::string> lines;
    std::string node;
    {
        STM32USBUpdater updater;
        ASSERT_EQ (updater.findDevice(), 1);
        // Pads the address to three digits as the device node's name has it: 7 becomes "007". The
        // address is one byte, so it has at most three digits and the count of zeros cannot wrap.
        node = "/dev/bus/usb/001/" + std::string (3 - std::to_string (libusb_get_device_address (updater.device)).size(), '0')
             + std::to_string (libusb_get_device_address (updater.device));
        UpdateLog log;
        log.start ("2.0.3");
        updater.requestObserver = &log;
        const UpdateRun run = runUpdate (updater);
        EXPECT_EQ (run.end, UpdatePhase::Failed);
        lines = logLines (log);
    }
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "");

    std::vector<std::string> body;
    // Only stamped lines are compared, which leaves out whatever the log writes without a time.
    for (const std::string& line : lines)
        if (line.find (" ms  ") != std::string::npos)
            body.push_back (withoutStamp (line));
    EXPECT_EQ (body, (std::vector<std::string> {
                         "libusb: error [get_usbfs_fd] libusb couldn't open USB device " + node + ", errno=13",
                         "libusb: error [get_usbfs_fd] libusb requires write access to USB device nodes",
                         "open -> LIBUSB_ERROR_ACCESS",
                     }));
}

TEST_F (UsbLibraryLines, LinesLoggedWhileSearchingOpenTheLogOfTheUpdateThatFollowsAndAnEndedUpdaterForgetsItsOwn)
{
    {
        STM32USBUpdater updater;
        // No log exists yet, so the line has to wait in the store until one takes it.
        UsbLibraryLog::keep (nullptr, LIBUSB_LOG_LEVEL_ERROR, "libusb: error [op_get_device_list] no bus\n");
        UpdateLog log;
        log.start ("2.0.3");
        log.phaseChanged (UpdatePhase::Initialising);
        const auto lines = logLines (log);
        // Guards the size() - 2 below, which would wrap on a shorter log.
        ASSERT_GE (lines.size(), 2u);
        EXPECT_EQ (withoutStamp (lines[lines.size() - 2]), "(while searching) libusb: error [op_get_device_list] no bus");
        EXPECT_EQ (withoutStamp (lines.back()), "phase Initialising");

        // Nothing calls the log after this, so the line is still in the store when the updater is
        // destroyed at the brace.
        UsbLibraryLog::keep (nullptr, LIBUSB_LOG_LEVEL_ERROR, "libusb: error [x] after the last line of the log\n");
    }
    std::vector<std::string> left;
    EXPECT_EQ (UsbLibraryLog::takeAll (left), 0u);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE (left.empty()) << "a line of an updater that has gone: " << left.front();
}

TEST (UsbLibraryLog, KeepsTheNewestLinesCutToTheirLengthAndCountsTheOnesDropped)
{
    // The store is shared by the whole process; lines left by earlier tests would upset the
    // counts.
    UsbLibraryLog::discard();
    const size_t logged = UsbLibraryLog::capacity + 4;
    for (size_t i = 0; i < logged; ++i)
        UsbLibraryLog::keep (nullptr, LIBUSB_LOG_LEVEL_ERROR, ("line " + std::to_string (i) + "\r\n").c_str());
    const std::string longLine (1000, 'x');
    UsbLibraryLog::keep (nullptr, LIBUSB_LOG_LEVEL_ERROR, longLine.c_str());

    std::vector<std::string> lines;
    EXPECT_EQ (UsbLibraryLog::takeAll (lines), 5u);
    ASSERT_EQ (lines.size(), UsbLibraryLog::capacity);
    EXPECT_EQ (lines.front(), "line 5");
    EXPECT_EQ (lines[lines.size() - 2], "line " + std::to_string (logged - 1));
    EXPECT_EQ (lines.back(), std::string (UsbLibraryLog::longestLine - 1, 'x'));

    lines.clear();
    EXPECT_EQ (UsbLibraryLog::takeAll (lines), 0u);
    EXPECT_TRUE (lines.empty()) << "taken lines are gone";
}

TEST (UsbLibraryLog, LinesFromAnotherThreadArriveWholeAndEachOnce)
{
    UsbLibraryLog::discard();
    constexpr int logged = 2000;
    std::thread libusbThread ([] {
        for (int i = 0; i < logged; ++i)
            UsbLibraryLog::keep (nullptr, LIBUSB_LOG_LEVEL_ERROR, ("libusb: error [t] line " + std::to_string (i) + "\n").c_str());
    });
    std::vector<std::string> lines;
    size_t dropped = 0;
    // Takes lines while the other thread is still adding them; takeAll appends, so lines grows
    // over the turns. The limit on turns makes a lost line end in a failed count instead of an
    // endless loop.
    for (int turn = 0; turn < 100000 && lines.size() + dropped < size_t (logged); ++turn)
        dropped += UsbLibraryLog::takeAll (lines);
    libusbThread.join();
    // Collects what arrived after the last turn; only after the join is the total final.
    dropped += UsbLibraryLog::takeAll (lines);

    EXPECT_EQ (lines.size() + dropped, size_t (logged));
    int previous = -1;
    for (const std::string& line : lines)
    {
        ASSERT_EQ (line.rfind ("libusb: error [t] line ", 0), 0u) << line;
        // The prefix checked above is 23 characters long, so the number starts there.
        const int number = std::stoi (line.substr (23));
        // Gaps are allowed, since dropped lines leave them; a repeated or swapped line is not.
        EXPECT_GT (number, previous) << "in order, none twice";
        previous = number;
    }
}
