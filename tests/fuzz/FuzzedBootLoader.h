#pragma once

#include "VirtualClock.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// An STM32 DfuSe boot loader for the engine fuzzer, whose every answer is
// drawn from the fuzzer's input. Left alone (an input of zeros, or one that
// has run out) it behaves like the real boot loader: DFU 1.1 states, DfuSe
// commands executed on the status request after the download, NOR flash
// that must be erased before it takes a write, a transfer size it enforces.
// Each call into it first takes one byte that may turn that answer into a
// fault: a stall, an unplug, a time-out, a short or false status reply, an
// error status, a device that stays busy, a write that is silently skipped
// or corrupted, a state out of nowhere. A few faults stay for the rest of
// the run (busy for ever, wedged in dfuERROR, aborts stalled, gone).
//
// It also watches the host: a DFU_DETACH or a download of length zero (both
// make the boot loader leave DFU mode), and a download or upload after a
// status reply with an error status that was not cleared or aborted since,
// end the run as a crash.
// Thread: the fuzzer's one thread.
class FuzzedBootLoader
{
public:
    FuzzedBootLoader (FuzzedDataProvider& input, VirtualClock& clock);

    // ---- what the libusb stand-in asks
    enum class ListAnswer { normal, error, empty, twoInstruments, otherDevicesOnly };
    ListAnswer nextListAnswer();
    bool nextDescriptorFails();
    // 0, or the negative libusb error that this open, claim or selection gets.
    int nextOpenResult();
    int nextClaimResult (int interfaceNumber);
    int nextSetAltResult (int interfaceNumber, int alternateSetting);
    int controlTransfer (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                         uint16_t length, unsigned int timeout);

    // ---- the device's descriptors
    bool dfuOnInterfaceOne = false;     // interface 0 is of another class
    bool dfuOnlySecondAltSetting = false; // not found by a correct host
    uint8_t interfaceNumber() const { return dfuOnInterfaceOne ? 1 : 0; }
    uint8_t layoutStringIndex = 4;
    // Extra bytes after the DFU interface (and after the configuration): the
    // DFU functional descriptor lives in one of them, or is malformed, or missing.
    std::vector<unsigned char> interfaceExtra, configExtra;

    // ---- what the run's checks read
    uint32_t transferLimit = 2048;     // longer DFU_DNLOAD / DFU_UPLOAD stall
    uint16_t reportedTransferSize = 2048;
    bool functionalDescriptorSound = true; // present, well formed, at least 64 and not above transferLimit
    bool structured = true;            // the layout text was built from `groups` below
    std::string layoutText;
    bool perturbed = false;            // at least one answer was not the faithful one
    int holdOffMs = 0;                 // how long the status after a download is held back

    struct Group
    {
        uint64_t start, size, count;
        char type;
    };
    std::vector<Group> groups;

    // Whether a correct host must complete an update of `imageSize` bytes on
    // this device when no answer is perturbed, and at which address it starts.
    bool soundFor (uint32_t imageSize, unsigned int transferTimeout, int busyLimitMs, uint32_t& base) const;
    // The byte the flash holds at `address`.
    uint8_t flashAt (uint32_t address) const;
    // The UTF-16 string descriptor for `index`, or empty when there is none.
    std::vector<unsigned char> stringDescriptor (uint8_t index) const;

private:
    enum State : int
    {
        appIDLE = 0,
        dfuIDLE = 2,
        dfuDNLOAD_SYNC = 3,
        dfuDNBUSY = 4,
        dfuDNLOAD_IDLE = 5,
        dfuMANIFEST = 7,
        dfuUPLOAD_IDLE = 9,
        dfuERROR = 10
    };
    enum Status : int { OK = 0, errTARGET = 1, errFIRMWARE = 10, errSTALLEDPKT = 15 };
    enum class Pending { none, command, data };

    uint8_t op();
    // The device holds an answer back: time passes without the engine waiting.
    void advance (int64_t milliseconds);
    uint8_t byte() { return input.ConsumeIntegral<uint8_t>(); }
    void buildLayout();
    void buildDescriptors();

    int faithful (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                  uint16_t length);
    int stall (bool enterError);
    int getStatus (unsigned char* data, uint16_t length);
    void execute();
    void fail (int code);
    const Group* groupHolding (uint64_t address) const;
    bool rangeHas (uint64_t address, uint64_t length, int accessBit) const;
    void eraseSectorAt (uint32_t address);
    void write (uint32_t address, const unsigned char* bytes, size_t length);
    uint8_t& flashByte (uint32_t address);

    FuzzedDataProvider& input;
    VirtualClock& clock;

    int state = dfuIDLE;
    int status = OK;
    int initialState = dfuIDLE;
    int nominalPollMs = 0;
    int busyPolls = 1;

    Pending pending = Pending::none;
    std::vector<unsigned char> pendingBytes;
    uint16_t pendingBlock = 0;
    int busyLeft = 0;
    uint32_t addressPointer = 0;
    int errorOnNextExecute = 0;
    bool skipNextFlashOperation = false;
    bool corruptNextWrite = false;

    bool trace = false;
    int statusStallsInARow = 0;
    bool errorStatusSeen = false; // the last status the host read had a non-zero bStatus
    bool gone = false;
    bool busyForEver = false;
    bool wedged = false;
    bool abortStalls = false;
    bool recoveryIgnored = false;

    static constexpr uint32_t pageSize = 4096;
    std::map<uint32_t, std::vector<uint8_t>> pages;
};
