#pragma once

#include "DFUIF.h"
#include "DfuState.h"
#include "DfuseCommand.h"
#include "EngineClock.h"
#include "Updater.h"

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Updates the instrument's firmware through its STM32 system boot loader in
// DFU mode: finds the one instrument on the bus, opens its DFU interface and
// runs the update as small steps (one sub-step, one sector or one block per
// call) with DFU 1.1 requests and DfuSe commands.
// Thread: built and destroyed on the GUI thread; every other call comes from
// the update worker, one at a time. Takes no locks.
class STM32USBUpdater : public DFUIF, public Updater
{
public:
    STM32USBUpdater();
    ~STM32USBUpdater() override;

    // DFU class requests on the open device.
    int dfuDetach (uint16_t timeout) override;
    int dfuDownload (const unsigned char* data, uint16_t length, uint16_t blockNumber) override;
    int dfuUpload (unsigned char* data, uint16_t length, uint16_t blockNumber) override;
    int dfuGetStatus() override;
    int dfuClearStatus() override;
    int dfuGetState() override;
    int dfuAbort() override;

    bool isDeviceFound() override;
    int findDevice() override;
    UpdatePhase stepInitialise (double& progress) override;
    UpdatePhase stepErase (double& progress) override;
    UpdatePhase stepProgram (double& progress) override;
    UpdatePhase stepTidyUp (double& progress) override;
    int readMemoryLayout() override;

    // Opens the selected instrument, claims its DFU interface and selects
    // alternate setting 0: 0, or a negative libusb error with message set.
    int openDevice();
    // Sends one DfuSe command and waits while the device is busy with it,
    // until it reports the command done (dfuDNLOAD-IDLE, status OK): then the
    // last status request's result. A command that ends in dfuERROR with
    // status OK may not have been carried out: the device is cleared and the
    // command sent again, up to maxCommandRepeats times. Negative when a
    // request failed, the device stayed busy too long, rejected the command
    // (an error status), or never reported it done.
    int sendDfuseCommand (const DfuseCommand& command);
    // Index into sectors of the group that holds address (its start at or
    // below it, its end above it); sectors.size() when no group does, which
    // the erase and the programming steps take as a failure.
    size_t sectorIndexFor (uint32_t address) const;

    int32_t initStep = 0;
    libusb_context* usbContext = nullptr;
    libusb_device* device = nullptr;
    libusb_device_handle* deviceHandle = nullptr;
    // Above the longest time a boot loader holds a request off (about 4 s for
    // a 128 KB sector erase), so a device that stops answering cannot hang us.
    uint32_t transferTimeout = 10000;
    int8_t interfaceNumber = 0;
    int8_t alternateSetting = 0;
    uint8_t layoutStringIndex = 0;
    uint8_t statusStringIndex = 0;
    // How long one status poll loop may see the device busy before the step
    // fails, and the longest time initialising may spend on recoveries. A
    // poll time-out that would carry the next status request past it ends
    // the wait before it begins: the device is never asked early.
    int busyLimitMs = 30000;
    // wTransferSize of the chosen DFU interface's functional descriptor, read
    // when the interface is chosen; maxBlockLength when it has none or 0.
    uint16_t transferSize = maxBlockLength;
    // Every wait and every busy time goes through this clock (tests replace it).
    EngineClock* clock = &EngineClock::real();

    static constexpr uint16_t maxBlockLength = 2048;
    // Stalled status requests in a row that a busy device is forgiven.
    static constexpr int maxStatusStalls = 3;
    // Aborts and clear-status requests initialising sends before it gives up.
    static constexpr int maxRecoveries = 10;
    // What sendDfuseCommand returns when the device rejected the command: the
    // stall with which it would refuse the next download.
    static constexpr int commandRejected = LIBUSB_ERROR_PIPE;
    // Times sendDfuseCommand sends a command again that ended in dfuERROR with
    // status OK, and what it returns when the last one did too, or when a
    // command ended in a state that does not say it was done.
    static constexpr int maxCommandRepeats = 3;
    static constexpr int commandNotCarriedOut = LIBUSB_ERROR_OTHER;

private:
    int classRequest (uint8_t requestType, uint8_t request, uint16_t value, unsigned char* data, uint16_t length);
    // The selected instrument as the bus describes it; its serial number is
    // read only while it is open. Read on every opening, observed or not.
    DeviceIdentity identify();
    bool chooseDfuInterface();
    UpdatePhase bringToIdle (double& progress);
    UpdatePhase failWith (const char* text);
    // Waits the device's poll time-out before the next status request; false,
    // without waiting, when that wait would end more than busyLimitMs after
    // `busySince`, and false when the stop request ended it.
    bool waitWhileBusy (int64_t busySinceMs, int milliseconds);
    // Every wait of a step: the whole time on the clock, or less when the stop
    // request comes (then false, with stopped set).
    bool pause (int milliseconds);
    // A status request while a command or block is in progress; a stalled one
    // is asked again after the last poll time-out, up to maxStatusStalls times.
    int statusWhileBusy (int64_t busySinceMs);
    // Polls the status after a data block: true when the device took it.
    bool blockAccepted();
    // Reads the block just written back from the device: null when it holds
    // exactly `expected`, otherwise the failure text.
    const char* verifyBlock (const unsigned char* expected, uint16_t length);

    std::vector<unsigned char> readBack;
    // Recoveries sent by sub-step 1 of initialising, and when it began.
    int recoveries = 0;
    int64_t recoveringSinceMs = -1;
};
