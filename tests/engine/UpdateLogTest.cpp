// The log of an update: what it records of a whole update on the simulated
// bus, how it ends, its bound, what it leaves out, and the file it is written
// to: where, replaced whole or not at all, and private to the user.

#include "EngineTestSupport.h"
#include "FirmwarePayload.h"
#include "UpdateLog.h"
#include "UpdateLogFile.h"
#include "UpdateLogWriter.h"
#include "VirtualClock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
using namespace enginetest;
using dfusim::FaultKind;
using dfusim::RequestKind;

// Searching backwards from position 0 can match nowhere but at the very start, so the rest of a
// long text is not scanned. An empty prefix matches whatever the text is.
bool startsWith (const std::string& text, const std::string& prefix) { return text.rfind (prefix, 0) == 0; }

// A newline at the end of the text adds no empty last line, so back() is the last line really
// written. An empty text gives an empty vector, on which back() must not be called.
std::vector<std::string> linesOf (const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    return lines;
}

// A log line without its time stamp ("    12 ms  text" gives "text"); empty
// for a line that has none (the header).
std::string entryOf (const std::string& line)
{
    // In "    12 ms  text" the mark is found at 6 and the first character that is neither space
    // nor digit is the m at 7, so the line counts as stamped. The text then starts at 6 + 5 = 11.
    const auto ms = line.find (" ms  ");
    // Looking for the mark alone would not do: a header line that happened to hold " ms  " after
    // other words would be taken for an entry. Nothing but spaces and digits may stand before it.
    if (ms == std::string::npos || line.find_first_not_of (" 0123456789") != ms + 1)
        return {};
    return line.substr (ms + 5);
}

// The first word of a line is looked up here, so phases, notes and outcome lines drop out of the
// comparison. The order of the names has no meaning.
const char* const dfuRequests[] = { "DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT" };

// A DFU class request as the simulator's transcript and the log both tell
// it, reduced to what both say: name, wValue, wLength, a command's bytes,
// the result and a status reply's fields. Empty for any other line.
std::string dfuRequestOf (const std::string& text)
{
    std::istringstream in (text);
    std::string name;
    in >> name;
    // An empty text leaves the name empty and ends here too, which is how log lines without a
    // stamp are passed over.
    if (std::find (std::begin (dfuRequests), std::end (dfuRequests), name) == std::end (dfuRequests))
        return {};

    // A field that one of the two sources leaves out counts as 0, so both still reduce to the same
    // text. The length must start with a number in any case, because it goes through std::stoi
    // below.
    std::string value = "0", length = "0", data, result, status;
    // Data bytes are separate words, so a flag has to remember that the words after "data=" belong
    // to it until the arrow comes. The other flag tells the result and the status fields from what
    // was sent.
    bool inData = false, afterResult = false;
    for (std::string token; in >> token;)
    {
        // A group of fields may open with a bracket stuck to its first word. Without it the word
        // is recognised by its prefix like the others.
        if (token[0] == '[')
            token.erase (0, 1);
        // The order of the branches matters: the first word after the arrow is the result,
        // whatever it looks like. From "DNLOAD wValue=0 len=5 data=41 00 00 00 08 -> 5  (erase
        // 0x08000000)" the 5 is taken, and the words in parentheses fit no branch and are dropped.
        if (afterResult && result.empty())
            result = token;
        else if (token == "->")
            afterResult = true, inData = false;
        else if (startsWith (token, "wValue="))
            value = token.substr (7);
        else if (startsWith (token, "len="))
            length = token.substr (4);
        else if (! afterResult && startsWith (token, "data="))
            inData = true, data = token.substr (5);
        else if (inData)
            data += " " + token;
        else if (afterResult && (startsWith (token, "status=") || startsWith (token, "poll=") || startsWith (token, "state=")))
            status += " " + token.substr (0, token.find ('('));
    }
    // The limit of 8 lies between the two kinds of download: a command with len=5 keeps its bytes,
    // a block with len=2048 loses them.
    if (std::stoi (length) > 8)
        data.clear(); // a firmware block's bytes are the image's, not the log's
    // The fields are put back together in one fixed order with single spaces, so two sources that
    // space or order them differently can be compared as plain strings.
    return name + " wValue=" + value + " len=" + length + (data.empty() ? "" : " data=" + data) + " -> " + result + status;
}

// Transcript lines carry no time stamp in front of the request, so they are read as they are; the
// log's lines must go through entryOf first.
std::vector<std::string> dfuRequestsInTranscript (const std::vector<std::string>& transcript)
{
    std::vector<std::string> requests;
    for (const auto& line : transcript)
        if (auto request = dfuRequestOf (line); ! request.empty())
            requests.push_back (request);
    return requests;
}

// The order of the log is kept, because the tests compare this list with the transcript's position
// by position.
std::vector<std::string> dfuRequestsInLog (const std::string& log)
{
    std::vector<std::string> requests;
    for (const auto& line : linesOf (log))
        if (auto request = dfuRequestOf (entryOf (line)); ! request.empty())
            requests.push_back (request);
    return requests;
}

// Lines without a time stamp count as empty entries here, so a header line cannot match a prefix
// that has letters in it.
std::vector<std::string> entriesStartingWith (const std::string& log, const std::string& prefix)
{
    std::vector<std::string> entries;
    for (const auto& line : linesOf (log))
        if (const auto entry = entryOf (line); startsWith (entry, prefix))
            entries.push_back (entry);
    return entries;
}

// An update as the worker runs it, with the log told of each phase and the outcome.
class LoggedUpdate : public SimBusTest
{
protected:
    // The clock must stay declared before the log: members are initialised in the order of their
    // declaration, and the log's constructor is handed the clock.
    VirtualClock clock;
    UpdateLog log { UpdateLog::defaultLimitBytes, clock };

    // The log hears of an update in three ways: as the updater's request observer, through the
    // phase callback, and from the direct calls made here at the start and the end. The rendered
    // log is therefore complete once this returns.
    UpdateRun update (STM32USBUpdater& updater)
    {
        // The test of failed updates runs this several times on one log and expects the requests
        // of the latest run alone, so it relies on start() beginning afresh.
        log.start ("2.0.3");
        log.phaseChanged (UpdatePhase::Initialising);
        // Clock and observer are set before findDevice(), so that what happens while the device is
        // looked for is timed and logged as well. Both are plain pointers to fixture members,
        // which outlive an updater made in a test's body.
        updater.clock = &clock;
        updater.requestObserver = &log;
        updater.findDevice();
        // Initialising was already told to the log before the device was looked for. Passing it on
        // again would log that phase twice, and the whole-update test expects it once.
        UpdateRun run = runUpdate (updater, [this] (UpdatePhase phase) {
            if (phase != UpdatePhase::Initialising)
                log.phaseChanged (phase);
        });
        // The end of a successful run is told here, as the last of the five phases the
        // whole-update test lists. A failed run gets no such entry.
        if (run.end == UpdatePhase::Complete)
            log.phaseChanged (UpdatePhase::Complete);
        // The phase goes into the last line for a success too: a complete update reads "(in
        // TidyingUp)", a failed one names the phase it broke off in.
        log.finished (run.end == UpdatePhase::Complete ? "Update Complete" : "Update Failed", updater.message,
                      run.failedIn());
        return run;
    }
};
} // namespace

// The requests are not checked against a written-out list but against what the simulated bus
// itself recorded, so a request the log lost, added or moved shows up as a difference.
TEST_F (LoggedUpdate, AWholeUpdatesLogHoldsTheHeaderEveryRequestInTheBussOrderThePhasesAndTheOutcome)
{
    auto profile = dfusim::DeviceProfile::defaults();
    profile.serial = "3574364C3034";
    bus.attach (profile, "veltaro");
    STM32USBUpdater updater;
    ASSERT_EQ (update (updater).end, UpdatePhase::Complete);
    const std::string text = log.render();

    // The header ends at the first empty line; the entries with their time stamps come after it.
    const std::string header = text.substr (0, text.find ("\n\n"));
    // The device's address is left open by ending that field before the number. The firmware
    // version, the system and the layout are taken from where the program or the profile has them,
    // so a change there needs none here.
    const std::vector<std::string> fields {
        "program: Veltaro Firmware Updater 2.0.3", std::string ("firmware: ") + firmwareVersion,
        "system: " + juce::SystemStats::getOperatingSystemName().toStdString(),
        "device: USB 0483:df11 bcdDevice 22.00, bus 1 address ", "serial: 3574364C3034", "transfer size: 2048",
        "layout: \"" + profile.altSettings[0].layout + "\"", "outcome: Update Complete",
    };
    // The newline in front makes sure that the field begins a line instead of turning up inside
    // another. It also means that none of these fields may be the very first line of the log.
    for (const auto& field : fields)
        EXPECT_NE (header.find ("\n" + field), std::string::npos) << field << "\nin\n" << header;
    EXPECT_NE (header.find ("\nstarted: 20"), std::string::npos) << header;

    const auto requests = dfuRequestsInLog (text);
    // A lower bound, so that the comparison after it cannot pass with two empty or nearly empty
    // lists.
    EXPECT_GT (requests.size(), 36u * 6);
    expectTranscript (requests, dfuRequestsInTranscript (bus.transcript()));

    // A DfuSe command is told in words as well as bytes.
    const auto commands = entriesStartingWith (text, "DNLOAD wValue=0 ");
    // There are 36 pages of 2048 bytes, and two commands for each. The last page starts 35 * 2048
    // = 71680 = 0x11800 bytes above 0x08000000, which is the 0x08011800 expected below.
    ASSERT_EQ (commands.size(), 36u * 2);
    // The address follows the command byte with its lowest byte first: 00 00 00 08 is 0x08000000,
    // and 00 18 01 08 is 0x08011800.
    EXPECT_EQ (commands.front(), "DNLOAD wValue=0 len=5 data=41 00 00 00 08 -> 5  (erase 0x08000000)");
    EXPECT_EQ (commands.back(), "DNLOAD wValue=0 len=5 data=21 00 18 01 08 -> 5  (set address pointer 0x08011800)");

    const std::vector<std::string> phases { "phase Initialising", "phase Erasing", "phase Programming", "phase TidyingUp",
                                            "phase Complete" };
    EXPECT_EQ (entriesStartingWith (text, "phase "), phases);
    // A newline in the success text is logged as a backslash and an n. Were it written as it is,
    // the outcome would spread over several lines and the last one would hold just its end.
    EXPECT_EQ (linesOf (text).back().substr (linesOf (text).back().find (" ms  ") + 5),
               "outcome: Update Complete (in TidyingUp): " + Updater::successText().replace ("\n", "\\n").toStdString());
    // The comparison of all requests above makes sense for a log that dropped nothing, so the
    // default bound must be large enough for a whole normal update.
    EXPECT_EQ (log.linesLeftOut(), 0u);
}

TEST_F (LoggedUpdate, AFailedUpdatesLogEndsWithThePhaseAndTheFailureTextAfterTheRequestsThatLedThere)
{
    struct Case { const char* name; dfusim::Fault fault; const char* phase; const char* text; };
    auto refused = fault (FaultKind::RequestFails, RequestKind::Block, 3);
    // This case names its own libusb error; the other two go with what fault() gives them.
    refused.error = LIBUSB_ERROR_IO;
    const Case cases[] = {
        { "claim refused", fault (FaultKind::ClaimFails), "Initialising", "Guru meditation 0x212." },
        { "erase refused", fault (FaultKind::RequestFails, RequestKind::Command, 4), "Erasing", "Guru meditation 0x300." },
        { "block refused", refused, "Programming", "Guru meditation 0x420." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The transcript compared at the end of the round must hold this round's requests alone,
        // so the bus is cleared before the device is attached and its fault set.
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
        bus.inject (id, c.fault);
        STM32USBUpdater updater;
        ASSERT_EQ (update (updater).end, UpdatePhase::Failed);

        const std::string text = log.render();
        // The outcome stands in two places. The last line gives it with phase and text; the header
        // has it bare on a line of its own, which the next check finds by the newlines on both
        // sides.
        EXPECT_EQ (entryOf (linesOf (text).back()), std::string ("outcome: Update Failed (in ") + c.phase + "): " + c.text);
        EXPECT_NE (text.find ("\noutcome: Update Failed\n"), std::string::npos);
        expectTranscript (dfuRequestsInLog (text), dfuRequestsInTranscript (bus.transcript()));
    }
}

TEST_F (LoggedUpdate, TheLogOfAWedgedDeviceStaysWithinItsBoundWithTheFirstLinesACountOfTheLeftOutAndTheLast)
{
    const auto id = bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
    bus.inject (id, fault (FaultKind::StaysBusy, RequestKind::Block, 2));
    STM32USBUpdater updater;
    ASSERT_EQ (update (updater).end, UpdatePhase::Failed);

    const auto busRequests = dfuRequestsInTranscript (bus.transcript());
    // Without a flood of requests nothing would have to be left out, and the checks of the gap
    // below would prove nothing.
    ASSERT_GT (busRequests.size(), 10000u) << "the device was not kept busy";

    const std::string text = log.render();
    EXPECT_LE (text.size(), UpdateLog::defaultLimitBytes);
    // The lower bound keeps the log from meeting its limit by throwing away far more than it has
    // to.
    EXPECT_GT (text.size(), UpdateLog::defaultLimitBytes * 3 / 4);

    // Head, the count, tail: together, every line the log was told.
    const auto lines = linesOf (text);
    // A stamped line begins with spaces or digits, so a line that starts with dots can be told
    // from the entries.
    const auto marker = std::find_if (lines.begin(), lines.end(), [] (const std::string& l) { return startsWith (l, "... "); });
    ASSERT_NE (marker, lines.end());
    EXPECT_EQ (*marker, "... " + std::to_string (log.linesLeftOut()) + " lines left out ...");
    const auto requests = dfuRequestsInLog (text);
    // Requests before the marker are the head and the remaining ones the tail. With 12000 requests
    // on the bus, 300 kept before the marker and 200 after it, the marker would have to say 11500.
    const size_t head = size_t (std::count_if (lines.begin(), marker, [] (const std::string& l) { return ! dfuRequestOf (entryOf (l)).empty(); }));
    const size_t tail = requests.size() - head;
    // Lines other than requests (open, layout, phases) all come before the
    // wedge, so every left-out line is a request.
    EXPECT_EQ (head + log.linesLeftOut() + tail, busRequests.size());
    using Lines = std::vector<std::string>;
    // The head is held against the first requests on the bus and the tail against the last ones.
    // The gap must therefore lie in one piece between them, with nothing missing on either side.
    expectTranscript (Lines (requests.begin(), requests.begin() + long (head)), Lines (busRequests.begin(), busRequests.begin() + long (head)));
    expectTranscript (Lines (requests.end() - long (tail), requests.end()), Lines (busRequests.end() - long (tail), busRequests.end()));
    // The outcome is the line an owner needs most, so it has to be there however much was dropped
    // before it.
    EXPECT_EQ (entryOf (lines.back()), "outcome: Update Failed (in Programming): Guru meditation 0x400.");
}

TEST (UpdateLogBound, TheKeptLinesAreAnUnbrokenHeadAndTailWhateverTheirNumber)
{
    // The counts run from no line at all to far too many: 5000 lines of at least six characters
    // are 30000 bytes or more and cannot fit into 16384, so there must be a gap in that round.
    for (const int count : { 0, 1, 500, 501, 5000 })
    {
        SCOPED_TRACE (count);
        VirtualClock clock;
        UpdateLog log (16 * 1024, clock);
        log.start ("2.0.3");
        for (int i = 0; i < count; ++i)
            log.note ("line " + std::to_string (i) + std::string (size_t (i % 7) * 3, '.'));
        const std::string text = log.render();
        EXPECT_LE (text.size(), 16u * 1024);

        std::vector<int> kept;
        for (const auto& line : linesOf (text))
            if (const auto entry = entryOf (line); startsWith (entry, "line "))
                kept.push_back (std::stoi (entry.substr (5)));
        // What was kept and what was counted as left out must add up to what was noted; otherwise
        // lines vanished without being counted. This has to hold before the numbers below mean
        // anything.
        ASSERT_EQ (kept.size() + log.linesLeftOut(), size_t (count));
        // The numbers run from 0 up to the gap, then on to count - 1 without a break.
        size_t head = 0;
        // Of 5000 lines with 0, 1, 2, 4998 and 4999 kept, the head ends at 3. The loop below then
        // expects 5000 - (5 - 3) = 4998 and after it 4999. With no gap the head takes in
        // everything and that loop has nothing to do.
        while (head < kept.size() && kept[head] == int (head))
            ++head;
        for (size_t i = head; i < kept.size(); ++i)
            EXPECT_EQ (kept[i], count - int (kept.size() - i)) << "kept line " << i;
        // The marker line must appear when something is missing and must not when the log is
        // complete.
        EXPECT_EQ (text.find ("lines left out") != std::string::npos, log.linesLeftOut() > 0);
    }
}

TEST_F (LoggedUpdate, TheLogNamesNeitherTheUserNorTheComputerNorTheHomeFolder)
{
    bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
    STM32USBUpdater updater;
    ASSERT_EQ (update (updater).end, UpdatePhase::Complete);
    const juce::String text (log.render());

    const juce::String personal[] = { juce::SystemStats::getLogonName(), juce::SystemStats::getFullUserName(),
                                      juce::SystemStats::getComputerName(),
                                      juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName() };
    // A name of one or two letters could turn up by chance within a word or a number of the log,
    // so such short ones are not looked for.
    for (const auto& p : personal)
        if (p.trim().length() >= 3)
        {
            EXPECT_FALSE (text.containsIgnoreCase (p.trim())) << p;
        }
}

// ------------------------------------------------------------ the file

namespace
{
// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment
{
public:
    // A null value unsets the variable while an empty one sets it to nothing, and the folder tests
    // need both. The name is kept as a pointer, so it must outlive the object; a literal does.
    ScopedEnvironment (const char* nameToSet, const char* value) : name (nameToSet)
    {
        // The old value is copied into a string at once, because the pointer from getenv may no
        // longer be good after setenv or unsetenv has changed the variable.
        if (const char* old = std::getenv (name))
            previous = old, hadValue = true;
        if (value != nullptr)
            setenv (name, value, 1);
        else
            unsetenv (name);
    }
    ~ScopedEnvironment()
    {
        if (hadValue)
            setenv (name, previous.c_str(), 1);
        else
            unsetenv (name);
    }

private:
    const char* name;
    std::string previous;
    // Tells a variable that was set but empty from one that was not set at all, so that the
    // destructor puts back the right one of the two.
    bool hadValue = false;
};

class LogFolder : public ::testing::Test
{
protected:
    // Used for its unique path in the temporary folder; SetUp makes a folder of that name there.
    // It must stay declared before root, which is initialised from it.
    juce::TemporaryFile scratch;
    juce::File root = scratch.getFile();

    void SetUp() override { ASSERT_TRUE (root.createDirectory().wasOk()); }
    // Runs before the members are destroyed, so the folder and its contents are gone by the time
    // the temporary file object clears its own path.
    void TearDown() override { root.deleteRecursively(); }

    // Everything in the folder, hidden files included, by name.
    static juce::StringArray namesIn (const juce::File& folder)
    {
        juce::StringArray names;
        // Searches this one folder without going into those below it, so a test that expects a
        // single name also proves that no new file was left beside the log.
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());
        // A folder is listed in no fixed order, so the names are sorted, with case counting. Lists
        // they are compared with must be in that order too.
        names.sort (false);
        return names;
    }
};
} // namespace

TEST_F (LogFolder, TheFolderIsUnderAnAbsoluteXdgStateHomeOtherwiseUnderAnAbsoluteHomeOrThePasswordDatabasesNeverAtTheRoot)
{
    // What the password database names for the effective user: the home
    // folder when HOME is unset or cannot be used.
    const passwd* entry = ::getpwuid (::geteuid());
    // Copied into a string because getpwuid hands out storage that a later call may overwrite.
    const std::string databaseHome = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
    // A home of "/" is refused here by its length of 1 and a relative one by its first character.
    // Both leave an empty File, which stands for having no folder.
    const juce::File fromDatabase = databaseHome.size() > 1 && databaseHome[0] == '/'
        ? juce::File (databaseHome).getChildFile (".local/state/veltaro-firmware-updater")
        : juce::File();

    struct Case { const char* state; const char* home; juce::File folder; };
    // An absolute state folder wins whether or not HOME is set. One that is empty, relative or the
    // root is passed over for HOME, and "~/state" counts as relative because no shell is there to
    // expand it. A HOME that is just as useless leads to the password database.
    const Case cases[] = {
        { "/var/tmp/state", "/home/owner", juce::File ("/var/tmp/state/veltaro-firmware-updater") },
        { "/var/tmp/state", nullptr, juce::File ("/var/tmp/state/veltaro-firmware-updater") },
        { nullptr, "/home/owner", juce::File ("/home/owner/.local/state/veltaro-firmware-updater") },
        { "", "/home/owner", juce::File ("/home/owner/.local/state/veltaro-firmware-updater") },
        { "relative/state", "/home/owner", juce::File ("/home/owner/.local/state/veltaro-firmware-updater") },
        { "~/state", "/home/owner", juce::File ("/home/owner/.local/state/veltaro-firmware-updater") },
        { "/", "/home/owner", juce::File ("/home/owner/.local/state/veltaro-firmware-updater") },
        { nullptr, nullptr, fromDatabase },
        { nullptr, "", fromDatabase },
        { nullptr, "relative/home", fromDatabase },
        { nullptr, "/", fromDatabase },
        { nullptr, "//", fromDatabase },
    };
    for (const auto& c : cases)
    {
        // A null pointer must not be added to a std::string, so an unset variable is spelled out.
        SCOPED_TRACE (std::string ("XDG_STATE_HOME=") + (c.state != nullptr ? c.state : "(unset)")
                      + " HOME=" + (c.home != nullptr ? c.home : "(unset)"));
        // Both variables are put back at the end of the round, so no case sees what the one before
        // it set.
        const ScopedEnvironment state ("XDG_STATE_HOME", c.state);
        const ScopedEnvironment home ("HOME", c.home);
        EXPECT_EQ (UpdateLogFile::defaultFolder().getFullPathName(), c.folder.getFullPathName());
        // Without a folder there must be no file either, instead of a bare name that would land in
        // the working folder.
        EXPECT_EQ (UpdateLogFile().file().getFileName(), c.folder == juce::File() ? "" : "last-update.log");
        // This is what joining "/" or an empty home with ".local/state" would give.
        EXPECT_FALSE (UpdateLogFile::defaultFolder().getFullPathName().startsWith ("/.")) << "a folder at the root";
    }
}

TEST_F (LogFolder, WithoutAnyFolderNothingIsWrittenAndTheReasonSaysThereIsNoHome)
{
    const auto result = UpdateLogFile (juce::File()).write ("the log\n");
    EXPECT_FALSE (result.written);
    EXPECT_EQ (result.why, UpdateLogFile::noHomeText);
    EXPECT_EQ (UpdateLogFile (juce::File()).file(), juce::File());
}

TEST_F (LogFolder, AWriteMakesTheMissingFoldersAndReplacesThePreviousLogWholeLeavingNothingElse)
{
    const juce::File folder = root.getChildFile ("state/veltaro-firmware-updater");
    const UpdateLogFile logFile (folder);

    // The first log is longer than the second on purpose: if the file were written over in place
    // without being cut, the end of the older text would still be there.
    ASSERT_TRUE (logFile.write (std::string (4000, 'o') + "\nthe older update's log\n").written);
    ASSERT_TRUE (logFile.write ("the last update's log\n").written);

    EXPECT_EQ (logFile.file().loadFileAsString(), "the last update's log\n");
    EXPECT_EQ (namesIn (folder), juce::StringArray ({ "last-update.log" }));
}

TEST_F (LogFolder, AWriteThatCannotBeDoneReportsItAndLeavesWhatWasThere)
{
    // Each prepare() sets up one obstacle under the shared root and returns the folder the log is
    // then told to use.
    struct Case { const char* name; std::function<juce::File()> prepare; const char* why; };
    const Case cases[] = {
        { "a file where the folder belongs", [&] {
              const auto f = root.getChildFile ("a-file");
              f.replaceWithText ("not a folder");
              return f;
          }, "a-file is not a folder" },
        { "a folder where the file belongs", [&] {
              const auto f = root.getChildFile ("taken");
              f.getChildFile ("last-update.log").createDirectory();
              // With something inside it, the folder cannot simply be removed to make room for the
              // log. The last check of the test reads this file to see that it was left alone.
              f.getChildFile ("last-update.log").getChildFile ("inside").replaceWithText ("kept");
              return f;
          }, "taken/last-update.log is not a plain file of its own" },
        { "a folder below a file", [&] {
              const auto f = root.getChildFile ("plain-file");
              f.replaceWithText ("not a folder");
              return f.getChildFile ("state");
          }, "plain-file/state is below something that is not a folder" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const juce::File folder = c.prepare();
        // Taken after prepare(), so the obstacle itself is part of what must be unchanged after
        // the refused write.
        const auto before = namesIn (root);
        const auto result = UpdateLogFile (folder).write ("the log\n");
        EXPECT_FALSE (result.written);
        EXPECT_NE (result.why.find (c.why), std::string::npos) << result.why;
        EXPECT_EQ (namesIn (root), before);
        // True for the "taken" case alone. Its one entry is the folder that has the log's name, so
        // no half-made new file may lie beside it.
        if (folder.isDirectory())
        {
            EXPECT_EQ (namesIn (folder), juce::StringArray ({ "last-update.log" }));
        }
    }
    EXPECT_EQ (root.getChildFile ("taken/last-update.log/inside").loadFileAsString(), "kept");
}

namespace
{
// lstat looks at a link itself and not at what it points to. The mask cuts off the file type and
// keeps the permission, sticky and set-id bits: 0100600 becomes 0600. A failed call gives a value
// that equals none of the expected modes.
mode_t modeOf (const juce::File& f)
{
    struct stat status {};
    return ::lstat (f.getFullPathName().toRawUTF8(), &status) == 0 ? status.st_mode & 07777 : mode_t (-1);
}

// The usual mask for one scope: what the log's modes are must not hang on it.
class ScopedUmask
{
public:
    // umask returns the mask it replaces, which is what the destructor needs. Under 022 a file
    // asked for with 0666 gets 0644 and a folder with 0777 gets 0755, so finding 0600 and 0700
    // shows that the modes were asked for narrowly.
    explicit ScopedUmask (mode_t mask) : previous (::umask (mask)) {}
    ~ScopedUmask() { ::umask (previous); }

private:
    mode_t previous;
};

// Sets a file's times `seconds` into the past, as a crash that long ago leaves it.
void age (const juce::File& f, int seconds)
{
    const timespec then { std::time (nullptr) - seconds, 0 };
    const timespec times[2] = { then, then };
    // Access and modification time are both set. An ASSERT in a helper leaves just the helper: a
    // failure is recorded, but the calling test runs on.
    ASSERT_EQ (::utimensat (AT_FDCWD, f.getFullPathName().toRawUTF8(), times, AT_SYMLINK_NOFOLLOW), 0);
}
} // namespace

TEST_F (LogFolder, TheFoldersAWriteMakesAndTheLogAreTheUsersAloneAndOldLeftoversOfACrashGo)
{
    const ScopedUmask mask (022);
    // Two levels are missing here, and the modes of both are checked: a parent folder made on the
    // way must be as private as the log's own.
    const juce::File state = root.getChildFile ("state");
    const UpdateLogFile logFile (state.getChildFile ("veltaro-firmware-updater"));

    ASSERT_TRUE (logFile.write ("the first log\n").written);
    EXPECT_EQ (modeOf (state), mode_t (0700));
    EXPECT_EQ (modeOf (logFile.folder()), mode_t (0700));
    EXPECT_EQ (modeOf (logFile.file()), mode_t (0600));

    // New files left behind by crashes, readable by all: those older than
    // an update could take go, a young one may be another run's write.
    const juce::File folder = logFile.folder();
    const juce::File old = folder.getChildFile (juce::String (UpdateLogFile::temporaryPrefix) + "-OLDCRASH0001");
    // The bare prefix with nothing behind it has to be recognised as a leftover too.
    const juce::File olderVersions = folder.getChildFile (UpdateLogFile::temporaryPrefix);
    const juce::File young = folder.getChildFile (juce::String (UpdateLogFile::temporaryPrefix) + "-UNDERWAY0001");
    for (const auto& f : { old, olderVersions, young })
        ASSERT_TRUE (f.replaceWithText ("a leftover\n"));
    // One minute past the limit is enough to be removed, while the file aged by 60 seconds has to
    // stay, since another program may still be writing it.
    age (old, UpdateLogFile::leftoverAgeSeconds + 60);
    age (olderVersions, 3 * UpdateLogFile::leftoverAgeSeconds);
    age (young, 60);

    ASSERT_TRUE (logFile.write ("the second log\n").written);
    EXPECT_EQ (logFile.file().loadFileAsString(), "the second log\n");
    EXPECT_EQ (modeOf (logFile.file()), mode_t (0600));
    // Listed in the sorted order in which namesIn gives the names.
    juce::StringArray left;
    left.add ("last-update.log");
    left.add (young.getFileName());
    EXPECT_EQ (namesIn (folder), left);
}

TEST_F (LogFolder, AFolderThatIsNotTheUsersAloneOrALogNameThatIsNotAPlainFileOfItsOwnIsNeverWrittenIn)
{
    const juce::File elsewhere = root.getChildFile ("elsewhere.txt");
    // Giving a folder to another user takes root's rights, so that one case depends on who runs
    // the test.
    const bool asRoot = ::geteuid() == 0;
    struct Case
    {
        const char* name;
        bool needsRoot;
        // Called on a folder in which a write has just succeeded, so the refusal that follows can
        // come from nothing but the change made here.
        std::function<void (const juce::File& folder)> prepare;
        const char* why;
    };
    const Case cases[] = {
        { "a folder others may write in", false, [] (const juce::File& f) { ASSERT_EQ (::chmod (f.getFullPathName().toRawUTF8(), 0777), 0); },
          "others may write in " },
        { "a folder its group may write in", false, [] (const juce::File& f) { ASSERT_EQ (::chmod (f.getFullPathName().toRawUTF8(), 0770), 0); },
          "others may write in " },
        { "a folder of another user", true, [] (const juce::File& f) {
              const passwd* nobody = ::getpwnam ("nobody");
              ASSERT_NE (nobody, nullptr);
              ASSERT_EQ (::chown (f.getFullPathName().toRawUTF8(), nobody->pw_uid, nobody->pw_gid), 0);
          },
          " belongs to someone else" },
        { "a second name of another file (a hard link)", false, [&] (const juce::File& f) {
              // The log's name now leads to the same file as elsewhere.txt. Writing through it
              // would change that other file, which the end of the round checks by reading it.
              ASSERT_EQ (::unlink (f.getChildFile ("last-update.log").getFullPathName().toRawUTF8()), 0);
              ASSERT_EQ (::link (elsewhere.getFullPathName().toRawUTF8(), f.getChildFile ("last-update.log").getFullPathName().toRawUTF8()), 0);
          },
          "last-update.log is not a plain file of its own" },
        { "a symbolic link", false, [&] (const juce::File& f) {
              ASSERT_EQ (::unlink (f.getChildFile ("last-update.log").getFullPathName().toRawUTF8()), 0);
              ASSERT_TRUE (elsewhere.createSymbolicLink (f.getChildFile ("last-update.log"), true));
          },
          "last-update.log is not a plain file of its own" },
        { "the log folder a link to a folder of the user's", false, [&] (const juce::File& f) {
              // The real folder is the user's own and private, so it would pass the other checks;
              // it is the link in its place that has to be noticed.
              const juce::File real = root.getChildFile ("real-folder");
              ASSERT_TRUE (f.moveFileTo (real));
              ASSERT_TRUE (real.createSymbolicLink (f, true));
          },
          " is not a folder" },
    };
    int ran = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.needsRoot && ! asRoot)
            continue;
        // Counted after the skip, so the number serves both as the name of the case's own folder
        // and as the count of cases that really ran.
        ++ran;
        const juce::File folder = root.getChildFile (juce::String ("case-") + juce::String (ran)).getChildFile ("veltaro-firmware-updater");
        const UpdateLogFile logFile (folder);
        ASSERT_TRUE (logFile.write ("the update before\n").written);
        // The nullptr keeps the newline as it is. With JUCE's default line ending the file would
        // hold a carriage return as well and the comparison with "\n" at the end would fail.
        ASSERT_TRUE (elsewhere.replaceWithText ("not the log's\n", false, false, nullptr));
        c.prepare (folder);
        const auto before = namesIn (folder);

        const auto result = logFile.write ("the log\n");
        EXPECT_FALSE (result.written);
        EXPECT_NE (result.why.find (c.why), std::string::npos) << result.why;
        EXPECT_EQ (namesIn (folder), before);
        EXPECT_EQ (elsewhere.loadFileAsString(), "not the log's\n");
    }
    // Reported at the end and not at the start, so the other cases are run first; a failure among
    // them still fails the test.
    if (! asRoot)
        GTEST_SKIP() << "a folder of another user needs root to be made (ran the other " << ran << " cases)";
}

TEST_F (LogFolder, ALogUnderAChosenNameIsWrittenWithTheSameCareAndRefusedWhereTheUsualOneWouldBe)
{
    const ScopedUmask mask (022);
    const juce::File elsewhere = root.getChildFile ("elsewhere.txt");
    ASSERT_TRUE (elsewhere.replaceWithText ("not the log's\n", false, false, nullptr));
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& folder)> prepare;
        // Empty: written.
        const char* why;
    };
    const Case cases[] = {
        { "a folder of the user's alone", [] (const juce::File&) {}, "" },
        { "a folder others may write in (a shared /tmp)", [] (const juce::File& f) { ASSERT_EQ (::chmod (f.getFullPathName().toRawUTF8(), 01777), 0); },
          "others may write in " },
        { "a symbolic link at the chosen name", [&] (const juce::File& f) {
              ASSERT_TRUE (elsewhere.createSymbolicLink (f.getChildFile ("bench-run-7.log"), true));
          },
          "bench-run-7.log is not a plain file of its own" },
    };
    int ran = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const juce::File folder = root.getChildFile ("chosen-" + juce::String (++ran));
        // A mask of 022 takes nothing away from 0700, so the folder starts out private and
        // prepare() alone decides whether it stays so.
        ASSERT_EQ (::mkdir (folder.getFullPathName().toRawUTF8(), 0700), 0);
        c.prepare (folder);
        const auto before = namesIn (folder);

        const UpdateLogFile copy (folder, "bench-run-7.log");
        EXPECT_EQ (copy.file(), folder.getChildFile ("bench-run-7.log"));
        const auto result = copy.write ("the log\n");
        // An empty reason marks the case in which the write has to succeed.
        if (*c.why == 0)
        {
            ASSERT_TRUE (result.written) << result.why;
            EXPECT_EQ (copy.file().loadFileAsString(), "the log\n");
            EXPECT_EQ (modeOf (copy.file()), mode_t (0600));
            EXPECT_EQ (namesIn (folder), juce::StringArray ("bench-run-7.log")) << "no new file left behind";
        }
        else
        {
            EXPECT_FALSE (result.written);
            EXPECT_NE (result.why.find (c.why), std::string::npos) << result.why;
            EXPECT_EQ (namesIn (folder), before);
        }
        EXPECT_EQ (elsewhere.loadFileAsString(), "not the log's\n");
    }

    // A relative name is taken in the working folder.
    const juce::File previous = juce::File::getCurrentWorkingDirectory();
    // The relative name has to be resolved while root is the working folder. The old folder is put
    // back before the checks, which then also show that the path was fixed when the object was
    // made.
    ASSERT_TRUE (root.setAsCurrentWorkingDirectory());
    const UpdateLogFile relative = UpdateLogFile::at ("chosen-1/run.log");
    previous.setAsCurrentWorkingDirectory();
    EXPECT_EQ (relative.file(), root.getChildFile ("chosen-1/run.log"));
    // The name of the new file follows the chosen name and not the usual log's, so leftovers of
    // one are not mistaken for those of the other.
    EXPECT_EQ (relative.newFilePrefix(), "run.log.new");
}

TEST_F (LogFolder, TwoWritersAtOnceInOneFolderEachPutTheirWholeLogInPlace)
{
    const juce::File folder = root.getChildFile ("veltaro-firmware-updater");
    const UpdateLogFile logFile (folder);
    ASSERT_TRUE (logFile.write ("the update before\n").written);

    // Big enough that one write's calls interleave with the other's.
    const std::string texts[2] = { std::string (256 * 1024, 'a') + "\n", std::string (256 * 1024, 'b') + "\n" };
    // The counter also picks who reports: the increment returns 0 to a single thread, so firstWhy
    // is written once at most. It is read after both threads have been joined.
    std::atomic<int> failed { 0 };
    std::string firstWhy;
    std::mutex mutex;
    std::vector<std::thread> writers;
    for (const auto& text : texts)
        writers.emplace_back ([&, text] {
            // A clash of the two is a matter of timing, so each thread writes 100 times to make
            // one likely.
            for (int i = 0; i < 100; ++i)
            {
                const auto result = logFile.write (text);
                if (! result.written && failed++ == 0)
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    firstWhy = result.why;
                }
            }
        });
    for (auto& w : writers)
        w.join();

    EXPECT_EQ (failed.load(), 0) << firstWhy;
    const std::string kept = logFile.file().loadFileAsString().toStdString();
    // Prints the size instead of the text, which is 262145 bytes long when whole.
    EXPECT_TRUE (kept == texts[0] || kept == texts[1]) << "the log holds " << kept.size() << " bytes";
    EXPECT_EQ (namesIn (folder), juce::StringArray ({ "last-update.log" }));
}

TEST_F (LogFolder, ANewLogThatDoesNotReachTheDiskWholeNeverReplacesThePreviousOneAndTheWriterSaysSo)
{
    const juce::File folder = root.getChildFile ("veltaro-firmware-updater");
    const UpdateLogFile logFile (folder);
    const std::string big (200 * 1024, 'x');

    rlimit limit {};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &limit), 0);
    // Written before the limit is lowered, so there is a good log that the failed write could
    // spoil.
    ASSERT_TRUE (logFile.write ("the update before\n").written);
    // As on a disk that fills up mid-write: the first call writes part of
    // the text, the next none.
    rlimit small = limit;
    // Of the 200 KiB, 64 fit before the system refuses more. Just the soft limit is lowered: it
    // can be raised again up to the hard one without special rights.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &small), 0);
    UpdateLogFile::Result result;
    // Through the writer, as the program writes: a file-size limit is an
    // error of the write there, not a signal that ends the program.
    {
        UpdateLogWriter writer (logFile);
        writer.submit (big);
        // The result is read after this wait, as the text is handed over first and its outcome
        // asked for separately.
        EXPECT_TRUE (writer.waitUntilWritten (10000));
        result = writer.lastResult();
    }
    ::setrlimit (RLIMIT_FSIZE, &limit);

    EXPECT_FALSE (result.written);
    // The words in parentheses are the system's own for the error EFBIG, so the reason shown to
    // the user names the real cause.
    EXPECT_EQ (result.why, "the disk did not take it whole (File too large)");
    const juce::String kept = logFile.file().loadFileAsString();
    // Compared inside EXPECT_TRUE so that a failure prints a length and not up to 200 KiB of text.
    EXPECT_TRUE (kept == "the update before\n") << "the log now holds " << kept.length() << " bytes";
    EXPECT_EQ (namesIn (folder), juce::StringArray ({ "last-update.log" }));
}
