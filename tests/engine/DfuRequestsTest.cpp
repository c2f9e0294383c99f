// The seven DFU class requests as they reach the device.

#include "EngineTestSupport.h"

using namespace enginetest;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
class DfuRequests : public SimBusTest
{
protected:
    // An opened updater on a device whose DFU interface is interface 1, so
    // that wIndex shows the interface number.
    std::unique_ptr<STM32USBUpdater> openOnInterface1 (dfusim::DeviceId& id)
    {
        auto profile = dfusim::DeviceProfile::defaults();
        profile.placement = dfusim::DfuPlacement::Interface1;
        id = bus.attach (profile);
        auto updater = std::make_unique<STM32USBUpdater>();
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // so do not compile in a function that returns one.
        EXPECT_EQ (updater->findDevice(), 1);
        EXPECT_EQ (updater->openDevice(), 0);
        // Drops the lines recorded while opening, so a test's transcript starts with its own first
        // request.
        bus.clearTranscript();
        return updater;
    }
};

// Bundles the four fields so that one EXPECT_EQ compares them together; the stream operator below
// lets a failure print both sides.
struct StoredStatus
{
    int32_t pollTimeout, status, state;
    uint8_t stringIndex;
    bool operator== (const StoredStatus& o) const
    {
        return pollTimeout == o.pollTimeout && status == o.status && state == o.state && stringIndex == o.stringIndex;
    }
};

std::ostream& operator<< (std::ostream& os, const StoredStatus& s)
{
    // Without the cast, the uint8_t would print as a character instead of a number.
    return os << s.pollTimeout << " / " << s.status << " / " << s.state << " / " << int (s.stringIndex);
}

StoredStatus stored (const STM32USBUpdater& u)
{
    return { u.pollTimeout, u.dfuStatus, u.dfuState, u.statusStringIndex };
}
} // namespace

TEST_F (DfuRequests, EachRequestIsOneControlTransferToTheDfuInterfaceWithItsCodeValueAndLength)
{
    dfusim::DeviceId id = 0;
    auto updater = openOnInterface1 (id);
    // The command code 0x21, then the address with its lowest byte first: 00 08 00 08 is
    // 0x08000800.
    const unsigned char pointer[5] = { 0x21, 0x00, 0x08, 0x00, 0x08 };
    unsigned char commands[4] = {};

    // The order keeps the device in a state that accepts each request: the abort ends the upload
    // before the download starts, and the two status requests after the download take the device
    // through dfuDNBUSY to dfuDNLOAD-IDLE. The results differ in kind: dfuGetState returns the
    // state, while upload and download return the byte count.
    EXPECT_EQ (updater->dfuGetStatus(), 0);
    EXPECT_EQ (updater->dfuGetState(), 2);
    EXPECT_EQ (updater->dfuUpload (commands, 4, 0), 4);
    EXPECT_EQ (updater->dfuAbort(), 0);
    EXPECT_EQ (updater->dfuDownload (pointer, 5, 0), 5);
    EXPECT_EQ (updater->dfuGetStatus(), 0);
    EXPECT_EQ (updater->dfuGetStatus(), 0);
    EXPECT_EQ (updater->dfuDetach (255), LIBUSB_ERROR_PIPE); // not allowed in DFU mode: a stall
    EXPECT_EQ (updater->dfuClearStatus(), 0);
    EXPECT_EQ (updater->dfuDownload (nullptr, 0, 0), 0);     // no data stage; the device starts to leave

    expectTranscript (bus.transcript (id), {
        "GETSTATUS wIndex=1 len=6 -> 6 [status=0 poll=0 state=2(dfuIDLE)]",
        "GETSTATE wIndex=1 len=1 -> 1 [state=2(dfuIDLE)]",
        "UPLOAD wValue=0 wIndex=1 len=4 -> 4 data=00 21 41 92",
        "ABORT wIndex=1 -> 0",
        "DNLOAD wValue=0 wIndex=1 len=5 data=21 00 08 00 08 -> 5",
        "GETSTATUS wIndex=1 len=6 -> 6 [status=0 poll=0 state=4(dfuDNBUSY)]",
        "GETSTATUS wIndex=1 len=6 -> 6 [status=0 poll=0 state=5(dfuDNLOAD-IDLE)]",
        "DETACH wValue=255 wIndex=1 -> LIBUSB_ERROR_PIPE",
        "CLRSTATUS wIndex=1 -> 0",
        "DNLOAD wValue=0 wIndex=1 len=0 -> 0",
    });
    EXPECT_EQ (std::vector<unsigned char> (commands, commands + 4), (std::vector<unsigned char> { 0x00, 0x21, 0x41, 0x92 }));
}

TEST_F (DfuRequests, GetStatusStoresTheReplyOrTheFallbackAndReturnsBStatusOrTheTransferResult)
{
    auto fiveBytes = fault (FaultKind::ShortStatus);
    fiveBytes.length = 5;
    // Gives the rows without a failure a fault to inject too, so the loop needs no special case.
    const auto neverFires = fault (FaultKind::RequestFails, RequestKind::GetStatus, 1000); // long after the test
    struct Case
    {
        const char* name;
        dfusim::DeviceProfile profile;
        dfusim::Fault fault;
        int result;
        StoredStatus fields;
    };
    // A full reply returns its bStatus (10 in the second row), a short one the byte count (5), and
    // a stall libusb's negative code. A positive result can thus be either of the first two; the
    // stored fields tell them apart.
    const Case cases[] = {
        { "idle", dfusim::DeviceProfile::defaults(), neverFires, 0, { 0, 0, 2, 0 } },
        { "an error reply is not negative", dfusim::DeviceProfile::f4 (true), neverFires, 10, { 0, 10, 10, 0 } },
        { "five bytes", dfusim::DeviceProfile::defaults(), fiveBytes, 5, { 1000, 14, 10, 0 } },
        { "stalled", dfusim::DeviceProfile::defaults(), fault (FaultKind::RequestFails, RequestKind::GetStatus),
          LIBUSB_ERROR_PIPE, { 1000, 14, 10, 0 } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        // The reset for each case is followed by the time scale again, as in SetUp.
        bus.setTimeScale (0.0);
        bus.inject (bus.attach (c.profile), c.fault);
        STM32USBUpdater updater;
        updater.findDevice();
        ASSERT_EQ (updater.openDevice(), 0);
        // A fresh updater already holds 1000, the fallback value, so without this a dfuGetStatus
        // that stored nothing would pass the last two rows.
        updater.pollTimeout = 7; // not a value any outcome stores
        EXPECT_EQ (updater.dfuGetStatus(), c.result);
        EXPECT_EQ (stored (updater), c.fields);
    }
}

// These equal the fallback of a failed status request, so a reader of the fields sees an error
// state until a valid reply arrives.
TEST_F (DfuRequests, AFreshUpdaterHoldsTheNoReplyStatusValues)
{
    STM32USBUpdater updater;
    EXPECT_EQ (stored (updater), (StoredStatus { 1000, 14, 10, 0 }));
}

TEST_F (DfuRequests, AFailingRequestPassesLibusbsErrorUpUnchanged)
{
    dfusim::DeviceId id = 0;
    auto updater = openOnInterface1 (id);
    // Unplugged after opening, so the handle is still there and each request gets as far as its
    // transfer before it fails.
    bus.detach (id);
    unsigned char buffer[4] = {};
    EXPECT_EQ (updater->dfuAbort(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (updater->dfuClearStatus(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (updater->dfuGetState(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (updater->dfuUpload (buffer, 4, 2), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (updater->dfuDownload (buffer, 4, 2), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (updater->dfuDetach (0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (updater->dfuGetStatus(), LIBUSB_ERROR_NO_DEVICE);
}
