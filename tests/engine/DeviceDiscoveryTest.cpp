// Finding the one instrument on the bus, opening it, and the libusb context
// from construction to destruction.

#include "EngineTestSupport.h"

#include <functional>

using namespace enginetest;
using dfusim::DeviceProfile;
using dfusim::DfuPlacement;
using dfusim::FaultKind;
using dfusim::SimBus;

namespace
{
// Adds nothing to SimBusTest, whose SetUp and TearDown reset the one shared bus so that devices
// and faults do not carry over between tests; the subclass gives the tests here their suite name.
class Discovery : public SimBusTest
{
};

// Like the two helpers below, this alters one aspect of the default profile and leaves the rest,
// so a failing case points to that aspect alone.
DeviceProfile withPlacement (DfuPlacement placement)
{
    auto p = DeviceProfile::defaults();
    p.placement = placement;
    return p;
}

// Class and subclass are set together, so a case can keep one half of the DFU pair 0xFE/0x01 and
// spoil the other.
DeviceProfile withInterfaceClass (uint8_t interfaceClass, uint8_t subClass)
{
    auto p = DeviceProfile::defaults();
    p.dfuInterfaceClass = interfaceClass;
    p.dfuInterfaceSubClass = subClass;
    return p;
}

DeviceProfile withIdentity (uint16_t vendor, uint16_t product)
{
    auto p = DeviceProfile::defaults();
    p.vendorId = vendor;
    p.productId = product;
    return p;
}

// One row of a bus history. `result` is what the search reports (1 for a change, 0 for none, -1
// for more than one instrument), while `found` is whether one is selected afterwards. They are
// independent: -1 can go with either value of `found`.
struct SearchStep
{
    const char* event;
    std::function<void (SimBus&)> change;
    int result;
    bool found;
};

// Applies each change to the bus, then calls findDevice once.
void walk (STM32USBUpdater& updater, SimBus& bus, const std::vector<SearchStep>& steps)
{
    for (const SearchStep& s : steps)
    {
        SCOPED_TRACE (s.event);
        // A row with `{}` searches again on an unchanged bus. The test is needed because calling
        // an empty std::function throws.
        if (s.change)
            s.change (bus);
        EXPECT_EQ (updater.findDevice(), s.result);
        EXPECT_EQ (updater.isDeviceFound(), s.found);
    }
}

const juce::String multipleText ("Multiple Veltaros detected. \nOnly one can be updated. Please remove all but one\n"
                                 "Veltaro and re-run the updater.");
} // namespace

// Walks one updater through a whole plug history, so each row's result depends on the selection
// left by the rows before it. Reordering or dropping a row changes what the later ones must
// expect.
TEST_F (Discovery, FindDeviceReportsEachChangeOfTheOneInstrumentOnceAndKeepsItWhileASecondIsAttached)
{
    STM32USBUpdater updater;
    // Captured by reference: the steps run inside walk, after the whole list is built, and a
    // detach must use the id that the latest attach wrote. A copy would still hold 0.
    int first = 0, second = 0, third = 0;
    // The replugged row expects 1 although both searches see exactly one instrument, so comparing
    // the number of devices would not be enough; the new attachment has to be noticed.
    walk (updater, bus, {
        { "empty bus", {}, 0, false },
        { "still empty", {}, 0, false },
        { "plugged in", [&] (SimBus& b) { first = b.attach(); }, 1, true },
        { "still there", {}, 0, true },
        { "unplugged", [&] (SimBus& b) { b.detach (first); }, 1, false },
        { "still gone", {}, 0, false },
        { "plugged in again", [&] (SimBus& b) { first = b.attach(); }, 1, true },
        { "replugged between two searches", [&] (SimBus& b) { b.detach (first); first = b.attach(); }, 1, true },
        { "a second one arrives", [&] (SimBus& b) { second = b.attach(); }, -1, true },
        { "both still there", {}, -1, true },
    });
    EXPECT_EQ (updater.message, multipleText);
    // Remembered while two are attached, to be compared once the second has gone and again after
    // the exchange.
    const auto selectedWhileTwo = updater.device;

    // The result is 0 because the selection itself did not change, yet the same search has to
    // replace the message about several instruments.
    walk (updater, bus, {
        { "the second is removed", [&] (SimBus& b) { b.detach (second); }, 0, true },
    });
    EXPECT_EQ (updater.device, selectedWhileTwo) << "the first stayed selected throughout";
    EXPECT_EQ (updater.message, Updater::successText()) << "the notice lasts only while two are attached";

    // Detach and attach happen within one step, so no search sees the bus empty in between; the
    // result 1 and the different device pointer show that the selection moved.
    walk (updater, bus, {
        { "exchanged for another instrument", [&] (SimBus& b) { b.detach (first); third = b.attach(); }, 1, true },
    });
    EXPECT_NE (updater.device, selectedWhileTwo);
}

// The counterpart of the second arrival above: with no earlier selection to keep, -1 goes with
// nothing found, and the repeated search must not pick one of the two either.
TEST_F (Discovery, TwoInstrumentsAttachedFromTheStartSelectNeither)
{
    bus.attach();
    bus.attach();
    STM32USBUpdater updater;
    walk (updater, bus, { { "two attached", {}, -1, false }, { "still two", {}, -1, false } });
    EXPECT_EQ (updater.message, multipleText);
}

TEST_F (Discovery, OnlyTheBootLoaderIdentityWithADfuInterfaceInTheFirstAlternateSettingIsSelected)
{
    // `firstResult` and `found` are separate because a device can be reported as a change (1) and
    // still not be selected. `interfaceNumber` is compared only where `found` is true; the 0 in
    // the other rows is a filler.
    struct Case
    {
        const char* name;
        DeviceProfile profile;
        int firstResult;
        bool found;
        int8_t interfaceNumber;
    };
    const Case cases[] = {
        { "DFU interface 0", DeviceProfile::defaults(), 1, true, 0 },
        { "DFU interface 1 behind a vendor interface", withPlacement (DfuPlacement::Interface1), 1, true, 1 },
        // Seen anew as a candidate by every search, and never selected.
        { "DFU only in a second alternate setting", withPlacement (DfuPlacement::SecondAltSetting), 1, false, 0 },
        { "no DFU interface", withPlacement (DfuPlacement::None), 1, false, 0 },
        // Both the class and the subclass must say DFU.
        { "application-specific class, another subclass", withInterfaceClass (0xFE, 0x02), 1, false, 0 },
        { "another class, the DFU subclass", withInterfaceClass (0xFF, 0x01), 1, false, 0 },
        { "other vendor", withIdentity (0x1209, 0xDF11), 0, false, 0 },
        { "other product", withIdentity (0x0483, 0xDF12), 0, false, 0 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        // SetUp runs once per test, not once per case, so the bus is cleared here; otherwise the
        // previous case's device would still be attached beside the new one.
        bus.reset();
        bus.attach (c.profile);
        // A new updater for each case starts without a selection, and it is destroyed at the end
        // of the turn, before the next reset clears the bus.
        STM32USBUpdater updater;
        EXPECT_EQ (updater.findDevice(), c.firstResult);
        EXPECT_EQ (updater.isDeviceFound(), c.found);
        // A selected instrument is no news the second time (1, then 0). A candidate without a
        // usable DFU interface is reported again (1, then 1), and a foreign identity is ignored
        // both times (0, then 0).
        EXPECT_EQ (updater.findDevice(), c.found ? 0 : c.firstResult);
        if (c.found)
        {
            EXPECT_EQ (updater.interfaceNumber, c.interfaceNumber);
            EXPECT_EQ (updater.alternateSetting, 0);
            EXPECT_EQ (updater.layoutStringIndex, 4);
        }
    }
}

// If devices were counted without regard to their identity, the search would return -1 here, as it
// does for two instruments.
TEST_F (Discovery, AnotherIdentityBesideTheInstrumentDoesNotCountAsASecondInstrument)
{
    bus.attach (withIdentity (0x1209, 0x0001));
    bus.attach();
    STM32USBUpdater updater;
    EXPECT_EQ (updater.findDevice(), 1);
    EXPECT_TRUE (updater.isDeviceFound());
}

TEST_F (Discovery, AFailingDeviceListCountsAsAnEmptyBus)
{
    bus.attach();
    STM32USBUpdater updater;
    auto listFails = fault (FaultKind::DeviceListFails);
    listFails.error = LIBUSB_ERROR_NO_MEM;
    // Two failing lists are needed to see both outcomes: the first search loses the selection (1,
    // not found), the second has nothing left to lose (0), and the third reaches the list again
    // and selects the instrument (1, found).
    listFails.repeat = 2;

    // Must succeed before the fault is injected: without a selection the first row would have
    // nothing to give up, and an earlier fault would strike this search instead.
    ASSERT_EQ (updater.findDevice(), 1);
    bus.inject (SimBus::kBus, listFails);
    walk (updater, bus, {
        { "selected instrument given up", {}, 1, false },
        { "nothing selected, nothing changes", {}, 0, false },
        { "list works again", {}, 1, true },
    });
}

// ------------------------------------------------------------ openDevice

TEST_F (Discovery, OpenDeviceFailuresSetTheirTextLeaveNothingOpenAndKeepTheSelection)
{
    const juce::String driverText ("Cannot communicate with the Veltaro.Please check you have the correct driver installed.");
#if defined(__linux__)
    // A refused open is a missing udev rule on Linux; on Windows it is the driver again.
    const juce::String accessText ("No permission to use the Veltaro's USB connection.\nInstall the updater's package, "
                                   "which brings the udev rule (for a build from source, see the README), then unplug "
                                   "and re-plug the Veltaro, or run the updater as a user with access.");
#else
    // With both names defined on every platform, the table below needs no platform switch.
    const juce::String accessText = driverText;
#endif
    // `error` is used twice: it is the code the fault injects and the code openDevice must return
    // unchanged. `transcript` shows how far the opening got and what was undone.
    struct Case
    {
        const char* name;
        FaultKind kind;
        int error;
        juce::String message;
        std::vector<std::string> transcript;
    };
    // The rows follow the steps of opening: open, claim, alternate setting. Each failure undoes
    // just what had succeeded, in reverse order: a refused setting releases and closes, a refused
    // claim only closes, and a failed open has nothing to undo.
    const Case cases[] = {
        { "wrong driver", FaultKind::OpenFails, LIBUSB_ERROR_NOT_SUPPORTED, driverText,
          { "OPEN -> LIBUSB_ERROR_NOT_SUPPORTED" } },
        { "no access", FaultKind::OpenFails, LIBUSB_ERROR_ACCESS, accessText, { "OPEN -> LIBUSB_ERROR_ACCESS" } },
        { "gone", FaultKind::OpenFails, LIBUSB_ERROR_NO_DEVICE, driverText, { "OPEN -> LIBUSB_ERROR_NO_DEVICE" } },
        { "busy elsewhere", FaultKind::OpenFails, LIBUSB_ERROR_BUSY, driverText, { "OPEN -> LIBUSB_ERROR_BUSY" } },
        { "input/output error", FaultKind::OpenFails, LIBUSB_ERROR_IO, driverText, { "OPEN -> LIBUSB_ERROR_IO" } },
        { "out of memory", FaultKind::OpenFails, LIBUSB_ERROR_NO_MEM, driverText, { "OPEN -> LIBUSB_ERROR_NO_MEM" } },
        { "claim refused", FaultKind::ClaimFails, LIBUSB_ERROR_BUSY, "Guru meditation 0x212.",
          { "OPEN -> 0", "CLAIM interface=0 -> LIBUSB_ERROR_BUSY", "CLOSE" } },
        { "alternate setting refused", FaultKind::SetAltFails, LIBUSB_ERROR_PIPE, "Guru meditation 0x213.",
          { "OPEN -> 0", "CLAIM interface=0 -> 0", "SET_ALT interface=0 alt=0 -> LIBUSB_ERROR_PIPE",
            "RELEASE interface=0 -> 0", "CLOSE" } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        const auto id = bus.attach();
        auto f = fault (c.kind);
        f.error = c.error;
        // Injected on the device's own id, unlike the list and start faults, which go to
        // SimBus::kBus. The search below still succeeds, because these kinds strike only during
        // opening.
        bus.inject (id, f);

        STM32USBUpdater updater;
        ASSERT_EQ (updater.findDevice(), 1);
        EXPECT_EQ (updater.openDevice(), c.error);
        EXPECT_EQ (updater.message, c.message);
        EXPECT_EQ (updater.deviceHandle, nullptr);
        EXPECT_TRUE (updater.isDeviceFound());
        // Checks the bus's own count as well: an updater that cleared its pointer without closing
        // would pass the null check above but leave one handle open here.
        EXPECT_EQ (bus.snapshot (id).openHandles, 0);
        expectTranscript (bus.transcript (id), c.transcript);
    }
}

TEST_F (Discovery, OpeningAnInstrumentUnpluggedAfterItWasFoundFailsWithTheDriverText)
{
    const auto id = bus.attach();
    STM32USBUpdater updater;
    ASSERT_EQ (updater.findDevice(), 1);
    // No search follows the unplugging, so the updater still holds its old selection and the
    // failure has to come from the opening itself.
    bus.detach (id);

    EXPECT_LT (updater.openDevice(), 0);
    EXPECT_TRUE (updater.message.startsWith ("Cannot communicate with the Veltaro."));
    EXPECT_EQ (updater.deviceHandle, nullptr);
}

TEST_F (Discovery, OpeningWithNothingSelectedFailsWithTheDriverTextWithoutAskingLibusb)
{
    STM32USBUpdater updater;
    // The constructor makes libusb calls of its own; they are dropped so that the empty list below
    // speaks for openDevice alone.
    bus.clearApiCalls();
    EXPECT_LT (updater.openDevice(), 0);
    EXPECT_TRUE (updater.message.startsWith ("Cannot communicate with the Veltaro."));
    EXPECT_TRUE (bus.apiCalls().empty());
}

// ------------------------------------------------------------ the libusb context

TEST_F (Discovery, TheUpdaterStartsLibusbWithErrorsOnlyLoggingAndAnUpdaterThatFoundNothingOnlyEndsIt)
{
    {
        STM32USBUpdater updater;
        // libusb's lines are taken from it before the context exists.
        EXPECT_EQ (bus.apiCalls(), (std::vector<std::string> { "libusb_set_log_cb", "libusb_init", "libusb_set_debug" }));
        EXPECT_TRUE (updater.usbStartError.isEmpty());
        EXPECT_EQ (updater.transferTimeout, 10000u);
        // Leaves only the destructor's calls for the check after the scope, which ends the
        // updater's life.
        bus.clearApiCalls();
    }
    EXPECT_EQ (bus.apiCalls(), (std::vector<std::string> { "libusb_exit" }));
}

// The order matters: an interface can be released only through an open handle, and the handle and
// the device reference must be given up before their context ends.
TEST_F (Discovery, DestroyingAnOpenUpdaterReleasesClosesAndUnreferencesBeforeEndingLibusb)
{
    const auto id = bus.attach();
    {
        STM32USBUpdater updater;
        updater.findDevice();
        ASSERT_EQ (updater.openDevice(), 0);
        bus.clearApiCalls();
    }
    EXPECT_EQ (bus.apiCalls(), (std::vector<std::string> { "libusb_release_interface", "libusb_close",
                                                           "libusb_unref_device", "libusb_exit" }));
    const auto lines = bus.transcript (id);
    // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
    // unsigned number.
    ASSERT_GE (lines.size(), 2u);
    EXPECT_EQ (lines[lines.size() - 2], "RELEASE interface=0 -> 0");
    EXPECT_EQ (lines.back(), "CLOSE");
}

// The device was selected but never opened, so no release or close may appear, only the reference
// and the context.
TEST_F (Discovery, DestroyingAnUpdaterThatHoldsASelectionGivesTheReferenceBack)
{
    bus.attach();
    {
        STM32USBUpdater updater;
        updater.findDevice();
        bus.clearApiCalls();
    }
    EXPECT_EQ (bus.apiCalls(), (std::vector<std::string> { "libusb_unref_device", "libusb_exit" }));
}

TEST_F (Discovery, WhenLibusbCannotStartTheUpdaterSaysSoSeesAnEmptyBusAndMakesNoFurtherCall)
{
    // An instrument is present, so the 0 from findDevice below comes from the missing context and
    // not from an empty bus.
    bus.attach();
    auto initFails = fault (FaultKind::InitFails);
    initFails.error = LIBUSB_ERROR_NO_MEM;
    // Has to be in place before the updater is built, since the constructor is what calls
    // libusb_init.
    bus.inject (SimBus::kBus, initFails);
    {
        STM32USBUpdater updater;
        EXPECT_EQ (updater.usbContext, nullptr);
        EXPECT_EQ (updater.usbStartError, juce::String ("USB could not be started on this computer."));
        EXPECT_EQ (updater.findDevice(), 0);
        EXPECT_FALSE (updater.isDeviceFound());
        EXPECT_LT (updater.openDevice(), 0);
    }
    // Read after the destructor has run: the search, the failed open and the destruction added
    // nothing, and libusb_exit is absent because no context was ever created.
    EXPECT_EQ (bus.apiCalls(), (std::vector<std::string> { "libusb_set_log_cb", "libusb_init" }));
}
