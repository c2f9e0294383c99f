// The behaviours of real boot loaders that differ from the ideal one: a
// transfer size of 1024, a status request stalled during an erase, dfuDNBUSY
// answered again while the work goes on, a device stuck in dfuERROR, read
// protection; and the reply filter that tests use to feed a host replies no
// device would send.

#include "SimHost.h"

using namespace simtest;
using dfusim::DeviceProfile;
using dfusim::DfuState;
using dfusim::DfuStatus;

namespace
{
class Quirks : public SimTest
{
};

constexpr uint32_t flash = 0x08000000;
} // namespace

TEST_F (Quirks, A1024ByteTransferSizeStallsLongerDownloadsAndUploadsIntoDfuError)
{
    for (const auto& profile : { DeviceProfile::g4(), DeviceProfile::h7() })
    {
        SCOPED_TRACE (profile.family);
        host.close();
        resetBus();
        const auto id = attachAndOpen (profile);
        ASSERT_EQ (host.commandAndWait (0x21, flash).state, 5);
        EXPECT_EQ (host.dnload (2, pattern (1025)), LIBUSB_ERROR_PIPE);
        EXPECT_EQ (host.getStatus().status, int (DfuStatus::errSTALLEDPKT));
        EXPECT_EQ (host.clrStatus(), 0);
        ASSERT_EQ (host.commandAndWait (0x21, flash).state, 5);
        EXPECT_EQ (host.dnloadAndWait (2, pattern (1024)).state, 5);
        EXPECT_EQ (bus().readMemory (id, flash, 1024), pattern (1024));
        EXPECT_EQ (host.abort(), 0);
        std::vector<uint8_t> out;
        EXPECT_EQ (host.upload (2, 2048, out), LIBUSB_ERROR_PIPE);
        EXPECT_EQ (host.getStatus().state, 10);
    }
}

TEST_F (Quirks, TheL4StallsTheFirstStatusRequestOfEveryEraseEvenAtInstantTiming)
{
    const auto id = attachAndOpen (DeviceProfile::l4 (true));
    bus().fillMemory (id, flash, 1, 0x00);
    ASSERT_EQ (host.command (0x41, flash), 5);
    EXPECT_EQ (host.getStatus().state, 4);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_PIPE) << "the erase goes on";
    const auto after = host.getStatus();
    EXPECT_EQ (after.state, 5);
    EXPECT_EQ (after.status, 0);
    EXPECT_EQ (bus().readMemory (id, flash, 1), std::vector<uint8_t> { 0xFF });
    // Setting the address pointer is no erase: nothing stalls.
    EXPECT_EQ (host.commandAndWait (0x21, flash).state, 5);
    EXPECT_EQ (host.getStatus().result, 6);
}

TEST_F (Quirks, ABusyAgainDeviceAnswersDfuDnbusyWhileItWorksInsteadOfHoldingTheReplyOff)
{
    auto profile = DeviceProfile::f7 (true);
    profile.pollTimeoutMs = 7;
    profile.scalePollTimeout = false;
    attachAndOpen (profile);
    ASSERT_EQ (host.command (0x41, flash), 5);
    for (int i = 0; i < 2; ++i)
    {
        const auto busy = host.getStatus();
        EXPECT_EQ (busy.state, 4) << i;
        EXPECT_EQ (busy.poll, 7u) << i;
    }
    EXPECT_EQ (host.getStatus().state, 5);
    ASSERT_EQ (host.commandAndWait (0x21, flash).state, 5);
    ASSERT_EQ (host.dnload (2, pattern (16)), 16);
    EXPECT_EQ (host.getStatus().state, 4);
    EXPECT_EQ (host.getStatus().state, 4) << "once more while the block is written";
    EXPECT_EQ (host.getStatus().state, 5);
}

TEST_F (Quirks, AWedgedDeviceAcceptsClearStatusButStaysInDfuError)
{
    attachAndOpen (DeviceProfile::wedged());
    for (int i = 0; i < 3; ++i)
    {
        const auto s = host.getStatus();
        EXPECT_EQ (s.state, 10);
        EXPECT_EQ (s.status, int (DfuStatus::errUNKNOWN));
        EXPECT_EQ (host.clrStatus(), 0);
    }
    EXPECT_EQ (host.command (0x41, flash), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (host.getState(), 10);
}

TEST_F (Quirks, TheWedgeFaultStallsItsRequestAndLeavesTheDeviceInDfuErrorForGood)
{
    const auto id = attachAndOpen();
    dfusim::Fault wedge;
    wedge.kind = dfusim::FaultKind::Wedge;
    wedge.request = dfusim::RequestKind::Command;
    wedge.occurrence = 2;
    wedge.status = DfuStatus::errVENDOR;
    bus().inject (id, wedge);
    EXPECT_EQ (host.commandAndWait (0x21, flash).state, 5);
    EXPECT_EQ (host.command (0x21, flash), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (host.getStatus().status, int (DfuStatus::errVENDOR));
    EXPECT_EQ (host.clrStatus(), 0);
    EXPECT_EQ (host.getState(), 10);
    EXPECT_EQ (bus().transcript (id).front(), "DNLOAD wValue=0 wIndex=0 len=5 data=21 00 00 00 08 -> 5");
}

TEST_F (Quirks, ReadProtectionRefusesSetAddressAndUploadWithErrVendorToo)
{
    attachAndOpen (DeviceProfile::readProtectedF0());
    const auto pointer = host.commandAndWait (0x21, flash);
    EXPECT_EQ (pointer.state, 10);
    EXPECT_EQ (pointer.status, int (DfuStatus::errVENDOR));
    EXPECT_EQ (host.clrStatus(), 0);
    std::vector<uint8_t> out;
    EXPECT_EQ (host.upload (2, 64, out), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (host.getStatus().status, int (DfuStatus::errVENDOR));
}

TEST_F (Quirks, AReplyFilterChangesWhatTheHostAndTheTranscriptSeeButNotTheDevice)
{
    const auto id = attachAndOpen();
    bus().setReplyFilter ([] (dfusim::SimBus::ControlReply& r) {
        if (r.bRequest == 3 && r.result == 6)
        {
            r.data[0] = 4;  // errERASE
            r.result = 20;  // more than asked for: cut to wLength
        }
    });
    const auto s = host.getStatus();
    EXPECT_EQ (s.result, 6);
    EXPECT_EQ (s.status, 4);
    EXPECT_EQ (bus().transcript (id).back(), "GETSTATUS wIndex=0 len=6 -> 6 [status=4 poll=0 state=2(dfuIDLE)]");
    EXPECT_EQ (bus().snapshot (id).status, DfuStatus::OK);
    bus().reset();
    resetBus();
    attachAndOpen();
    EXPECT_EQ (host.getStatus().status, 0) << "a reset removes the filter";
}
