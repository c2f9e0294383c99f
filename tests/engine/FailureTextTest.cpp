// Every failure site of an update, reached through a fault of the simulated
// boot loader: the text the final dialog shows and the phase that failed.

#include "EngineTestSupport.h"

#include "FailureTexts.h"
#include "FirmwarePayload.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

using namespace enginetest;
using dfusim::DeviceProfile;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
// These tests drive whole updates against a simulated boot loader and check how each one ends.
// Most of them attach a device profile, plant faults on the bus, let an STM32USBUpdater find the
// device and step it through runUpdate, then compare the final message, the failed phase, the
// position or the bus transcript. The large table pairs each fault with its text and is afterwards
// checked against FailureTexts::all, so a coded text needs a row here. The last test needs no
// device and checks that table alone.
class FailureSites : public SimBusTest
{
};

// Differs from the default profile only in the state the device is found in, so a run takes the
// other ways to dfuIDLE: an abort from dfuUPLOAD_IDLE, a clear status from dfuERROR.
DeviceProfile startingIn (DfuState state)
{
    auto p = DeviceProfile::defaults();
    p.initialState = state;
    return p;
}

// Replaces the profile's list of protected addresses with this single one. The run is expected to
// get through erasing and to fail only in programming, with 0x440.
DeviceProfile protecting (uint32_t address)
{
    auto p = DeviceProfile::defaults();
    p.writeProtected = { address };
    return p;
}

// A device that reports a 10 ms poll time-out whatever the time scale, so a
// device that stays busy is asked only a few times within a short bound.
DeviceProfile slowPolling()
{
    auto p = DeviceProfile::defaults();
    p.pollTimeoutMs = 10;
    // The tests run at time scale 0.0, which would otherwise scale the reported time-out down as
    // well.
    p.scalePollTimeout = false;
    return p;
}

// Takes the fault by value, so a row can adjust a freshly made fault in place. The error is a
// libusb code; it is what separates the driver text from the access text when opening fails.
dfusim::Fault withError (dfusim::Fault f, int error)
{
    f.error = error;
    return f;
}

// For an ErrorStatus fault this picks the status reported along with the error state, even
// DfuStatus::OK.
dfusim::Fault withStatus (dfusim::Fault f, DfuStatus status)
{
    f.status = status;
    return f;
}

// A full GETSTATUS reply has 6 bytes with the state at index 4, so a reply of 4 bytes ends just
// before the state.
dfusim::Fault shortStatus (int occurrence)
{
    auto f = fault (FaultKind::ShortStatus, RequestKind::GetStatus, occurrence);
    f.length = 4;
    return f;
}

// One row of the table: the device and faults that go in, then the text and phase that must come
// out. The fault list is empty where the profile or the prepare function alone causes the failure.
struct FailureCase
{
    const char* name;
    DeviceProfile profile;
    UpdatePhase injectAt; // faults go in when this phase is entered
    std::vector<dfusim::Fault> faults;
    const char* message;
    UpdatePhase failedIn;
    // Optional change to the updater between finding the device and the first step; rows that
    // leave it out get an empty function.
    std::function<void (STM32USBUpdater&)> prepare = {};
};

const char* const driverText = "Cannot communicate with the Veltaro.Please check you have the correct driver installed.";
#if defined(__linux__)
// On Linux a refused open has a text of its own, about permissions; elsewhere the same libusb
// error must give the driver text.
const char* const accessText =
    "No permission to use the Veltaro's USB connection.\nInstall the updater's package, which brings the udev rule (for a "
    "build from source, see the README), then unplug and re-plug the Veltaro, or run the updater as a user with access.";
#else
const char* const accessText = driverText;
#endif
} // namespace

TEST_F (FailureSites, EachFaultEndsTheUpdateInItsPhaseWithItsOwnText)
{
    const auto I = UpdatePhase::Initialising, E = UpdatePhase::Erasing, P = UpdatePhase::Programming;
    const auto defaults = DeviceProfile::defaults();
    // A short bound for devices that stay busy, and a two-sector image so the
    // 10 ms polls of the steps before the fault stay few.
    const auto shortLimit = [] (STM32USBUpdater& u) {
        // With 10 ms polls a limit of 40 ms is used up after about four of them.
        u.busyLimitMs = 40;
        u.imageSize = 4096;
    };

    // Occurrences count from the injection, that is from entry to the phase. In programming,
    // status requests 1 and 2 belong to setting the address pointer and 3 is the first for the
    // block. The layouts are chosen around the 71868-byte image: 35 sectors of 2 KB hold 71680
    // bytes, 188 too few; 16 sectors end at 0x08008000 while the next group starts at 0x08010000,
    // so the image would run into the gap.
    const FailureCase cases[] = {
        // Opening.
        { "driver", defaults, I, { withError (fault (FaultKind::OpenFails), LIBUSB_ERROR_NOT_SUPPORTED) }, driverText, I },
        { "no access", defaults, I, { withError (fault (FaultKind::OpenFails), LIBUSB_ERROR_ACCESS) }, accessText, I },
        { "claim", defaults, I, { withError (fault (FaultKind::ClaimFails), LIBUSB_ERROR_BUSY) }, "Guru meditation 0x212.", I },
        { "alternate setting", defaults, I, { fault (FaultKind::SetAltFails) }, "Guru meditation 0x213.", I },
        // Bringing the device to dfuIDLE.
        { "status request", defaults, I, { fault (FaultKind::RequestFails, RequestKind::GetStatus) }, "Guru meditation 0x220.", I },
        { "application mode", startingIn (DfuState::appIDLE), I, {}, "Guru meditation 0x221.", I },
        { "abort", startingIn (DfuState::dfuUPLOAD_IDLE), I, { fault (FaultKind::RequestFails, RequestKind::Abort) },
          "Guru meditation 0x222.", I },
        { "clear status", startingIn (DfuState::dfuERROR), I, { fault (FaultKind::RequestFails, RequestKind::ClrStatus) },
          "Guru meditation 0x223.", I },
        { "busy at the start", startingIn (DfuState::dfuDNBUSY), I, {}, "Guru meditation 0x224.", I },
        { "sub-step out of range", defaults, I, {}, "Guru meditation 0x240.", I, [] (STM32USBUpdater& u) { u.initStep = 3; } },
        // The memory layout.
        { "layout string", defaults, I, { fault (FaultKind::StringFails, RequestKind::GetDescriptor) }, "Guru meditation 0x232.", I },
        { "layout text", profileWithLayout ("@Internal Flash  /0x08000000/64*2 g"), I, {}, "Guru meditation 0x232.", I },
        { "no writable group", profileWithLayout ("@Internal Flash  /0x08000000/64*02Ka"), I, {}, "Guru meditation 0x233.", I },
        { "too small", profileWithLayout ("@Internal Flash  /0x08000000/35*02Kg"), I, {}, "Guru meditation 0x234.", I },
        { "a gap before the image's end", profileWithLayout ("@Internal Flash  /0x08000000/16*02Kg/0x08010000/64*02Kg"), I, {},
          "Guru meditation 0x234.", I },
        { "read-only first sectors", DeviceProfile::readOnlyFirst(), I, {}, "Guru meditation 0x235.", I },
        // Erasing.
        { "erase download", defaults, E, { fault (FaultKind::RequestFails, RequestKind::Command) }, "Guru meditation 0x300.", E },
        // A stalled status request of a busy device is asked again; other failures are not.
        { "erase status", defaults, E, { withError (fault (FaultKind::RequestFails, RequestKind::GetStatus, 2), LIBUSB_ERROR_IO) },
          "Guru meditation 0x300.", E },
        // A rejected erase ends the step before anything else is sent.
        { "erase rejected", defaults, E, { fault (FaultKind::ErrorStatus, RequestKind::Command) }, "Guru meditation 0x300.", E },
        { "erase never ends", slowPolling(), E, { fault (FaultKind::StaysBusy, RequestKind::Command) }, "Guru meditation 0x300.", E,
          shortLimit },
        { "unplugged while erasing", defaults, E, { fault (FaultKind::Unplug, RequestKind::Command, 3) }, "Guru meditation 0x300.", E },
        // Programming.
        { "pointer download", defaults, P, { fault (FaultKind::RequestFails, RequestKind::Command) }, "Guru meditation 0x410.", P },
        { "pointer never set", slowPolling(), P, { fault (FaultKind::StaysBusy, RequestKind::Command) }, "Guru meditation 0x410.", P,
          shortLimit },
        { "block download", defaults, P, { fault (FaultKind::RequestFails, RequestKind::Block) }, "Guru meditation 0x420.", P },
        { "block status", defaults, P, { withError (fault (FaultKind::RequestFails, RequestKind::GetStatus, 3), LIBUSB_ERROR_IO) },
          "Guru meditation 0x400.", P },
        { "block status short", defaults, P, { shortStatus (3) }, "Guru meditation 0x400.", P },
        { "block rejected", defaults, P, { fault (FaultKind::ErrorStatus, RequestKind::Block) }, "Guru meditation 0x400.", P },
        // The block's first status poll: the cable pulled while it is written.
        { "unplugged in a block's status poll", defaults, P, { fault (FaultKind::Unplug, RequestKind::GetStatus, 3) },
          "Guru meditation 0x400.", P },
        { "block never written", slowPolling(), P, { fault (FaultKind::StaysBusy, RequestKind::Block) }, "Guru meditation 0x400.", P,
          shortLimit },
        { "read-back abort", defaults, P, { fault (FaultKind::RequestFails, RequestKind::Abort) }, "Guru meditation 0x430.", P },
        { "read-back upload", defaults, P, { fault (FaultKind::RequestFails, RequestKind::Upload) }, "Guru meditation 0x430.", P },
        { "abort after the read-back", defaults, P, { fault (FaultKind::RequestFails, RequestKind::Abort, 2) },
          "Guru meditation 0x430.", P },
        { "write-protected sector", protecting (0x08000000), P, {}, "Guru meditation 0x440.", P },
        // dfuERROR with status OK counts as done, but nothing was written.
        { "block reported but not written", defaults, P, { withStatus (fault (FaultKind::ErrorStatus, RequestKind::Block), DfuStatus::OK) },
          "Guru meditation 0x440.", P },
        { "unplugged while programming", defaults, P, { fault (FaultKind::Unplug, RequestKind::Block, 5) }, "Guru meditation 0x420.", P },
    };

    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every row starts from an empty bus. The previous row's updater is already destroyed
        // here, as it lives inside the loop body.
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (c.profile);

        STM32USBUpdater updater;
        // A failed ASSERT leaves the whole test, so the later rows and the check of the text table
        // below are skipped too.
        ASSERT_EQ (updater.findDevice(), 1);
        // Calling an empty std::function would throw, hence the test.
        if (c.prepare)
            c.prepare (updater);
        // Injecting on phase entry keeps earlier phases from using up a fault: erasing sends
        // commands too, yet the first command after this point is the one that sets the pointer.
        const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
            if (phase == c.injectAt)
                for (const auto& f : c.faults)
                    bus.inject (id, f);
        });

        EXPECT_EQ (run.end, UpdatePhase::Failed);
        EXPECT_EQ (int (run.failedIn()), int (c.failedIn));
        EXPECT_EQ (updater.message, juce::String (c.message));
    }

    // A coded text that no case reaches would be a failure site without a test.
    for (const auto& entry : ::FailureTexts::all)
    {
        if (! juce::String (entry.text).startsWith ("Guru meditation"))
            continue;
        // Compares contents through std::string; comparing the two char pointers would only
        // compare addresses.
        EXPECT_TRUE (std::any_of (std::begin (cases), std::end (cases),
                                  [&] (const FailureCase& c) { return std::string (c.message) == entry.text; }))
            << "no case ends with " << entry.id << " (" << entry.text << ")";
    }
}

TEST_F (FailureSites, AFailedEraseHasCountedItsSectorAndAFailedBlockHasNot)
{
    {
        SCOPED_TRACE ("erase");
        const auto id = bus.attach();
        // The third command of the run is the third sector's erase.
        bus.inject (id, fault (FaultKind::RequestFails, RequestKind::Command, 3));
        STM32USBUpdater updater;
        updater.findDevice();
        const UpdateRun run = runUpdate (updater);
        ASSERT_EQ (run.end, UpdatePhase::Failed);
        // The position moves on even for the erase that failed: 3 * 2048 = 6144, with progress at
        // 6144 / 71868, about 0.085.
        EXPECT_EQ (updater.position, 3u * 2048u);
        EXPECT_EQ (run.turns.back().progress, 3 * 2048 / 71868.0);
    }
    // A block can fail by a bad status after the download or by the download request itself;
    // neither may count the block.
    for (const auto kind : { FaultKind::ErrorStatus, FaultKind::RequestFails })
    {
        SCOPED_TRACE (kind == FaultKind::ErrorStatus ? "block rejected" : "block download");
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach();
        // Block faults do not count the command downloads in between, so this hits the fourth
        // piece of image data.
        bus.inject (id, fault (kind, RequestKind::Block, 4));
        STM32USBUpdater updater;
        updater.findDevice();
        const UpdateRun run = runUpdate (updater);
        ASSERT_EQ (run.end, UpdatePhase::Failed);
        EXPECT_EQ (updater.position, 3u * 2048u) << "three blocks written";
        // Progress trails the position by one block: the call that wrote the third block reported
        // 4096 / 71868, about 0.057, and the failing call leaves that value standing.
        EXPECT_EQ (run.turns.back().progress, 2 * 2048 / 71868.0) << "the value of the third block's call";
    }
}

TEST_F (FailureSites, ABlockReportedDoneWithAnErrorStatusFailsWith0x400AndIsNotReadBack)
{
    // dfuDNLOAD-IDLE with errWRITE after the third block: done, but not well.
    const auto id = bus.attach();
    // Both variables are shared with the filter by reference and declared before the updater, so
    // they outlive it.
    int blocks = 0;
    bool afterBlock = false;
    bus.setReplyFilter ([&] (dfusim::SimBus::ControlReply& r) {
        // Bits 5 and 6 of bmRequestType hold the request type, and 0x20 means class. Without this
        // check, standard requests with the same numbers would be taken for DFU requests.
        const bool isClass = (r.bmRequestType & 0x60) == 0x20;
        // Image data is downloaded with wValue 2 and commands with wValue 0, so pointer commands
        // are not counted as blocks.
        if (isClass && r.bRequest == 1 && r.wValue == 2)
            afterBlock = ++blocks == 3;
        else if (isClass && r.bRequest == 3 && afterBlock && r.result == 6 && r.data[4] == uint8_t (DfuState::dfuDNLOAD_IDLE))
            r.data[0] = uint8_t (DfuStatus::errWRITE);
        else if (isClass && r.bRequest != 3)
            afterBlock = false;
    });
    STM32USBUpdater updater;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater);

    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (run.failedIn(), UpdatePhase::Programming);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x400."));
    // The third block is not counted, although the state said it was done.
    EXPECT_EQ (updater.position, 2u * 2048u);
    const auto lines = bus.transcript (id);
    ASSERT_FALSE (lines.empty());
    // Ending on the status reply proves that neither an abort nor an upload followed, so no
    // read-back was begun.
    EXPECT_EQ (lines.back(), "GETSTATUS wIndex=0 len=6 -> 6 [status=3 poll=0 state=5(dfuDNLOAD-IDLE)]");
}

TEST_F (FailureSites, TheAdviceForAFailureSendsTheOwnerToWhatCausedIt)
{
    // Each fault ends with its code; the advice that comes with it names what
    // the owner can do about that fault, not only about the code's other causes.
    struct AdviceCase
    {
        const char* name;
        dfusim::Fault fault;
        const char* message;
        const char* adviceSays;
    };
    const AdviceCase cases[] = {
        { "a cable pulled in a block's status poll", fault (FaultKind::Unplug, RequestKind::GetStatus, 3),
          "Guru meditation 0x400.", "Check the cable" },
        { "a block the boot loader reported but did not write",
          withStatus (fault (FaultKind::ErrorStatus, RequestKind::Block), DfuStatus::OK), "Guru meditation 0x440.",
          "a block the boot loader dropped is written anew" },
    };
    for (const AdviceCase& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach();
        STM32USBUpdater updater;
        ASSERT_EQ (updater.findDevice(), 1);
        runUpdate (updater, [&] (UpdatePhase phase) {
            if (phase == UpdatePhase::Programming)
                bus.inject (id, c.fault);
        });
        // The advice is looked up by the message, so a wrong message would test the advice for
        // another failure.
        ASSERT_EQ (updater.message, juce::String (c.message));
        const char* advice = ::FailureTexts::adviceFor (updater.message.toStdString());
        // Must stop here on null, because the next line builds a std::string from the pointer.
        ASSERT_NE (advice, nullptr);
        EXPECT_NE (std::string (advice).find (c.adviceSays), std::string::npos) << advice;
    }
}

TEST (FailureTextTable, NamesEveryTextOnceUnderAnIdentifierOfItsOwn)
{
    // insert returns false in second when the value is already in the set, which exposes a
    // duplicate.
    std::set<std::string> ids, texts;
    for (const FailureTexts::Entry& e : FailureTexts::all)
    {
        EXPECT_TRUE (ids.insert (e.id).second) << "identifier used twice: " << e.id;
        EXPECT_TRUE (texts.insert (e.text).second) << "text listed twice: " << e.text;
        // The success text must not be listed as a failure, or the two outcomes would read the
        // same.
        EXPECT_NE (juce::String (e.text), Updater::successText());
    }
}
