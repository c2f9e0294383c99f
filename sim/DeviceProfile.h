#pragma once

#include "DfuTypes.h"

#include <cstdint>
#include <string>
#include <vector>

// What one simulated boot loader is: its USB identity, its descriptors, its
// memories (one DFU alternate setting each), its flash timings and its start
// state. A plain value; the bus copies it at attach time, so a test may build
// and change profiles on any thread.
namespace dfusim
{

// Where the DFU interface sits in the configuration descriptor.
enum class DfuPlacement
{
    Interface0,       // interface 0, one alternate setting per memory (the real boot loader)
    Interface1,       // interface 1; interface 0 is a vendor-class (0xFF) interface
    SecondAltSetting, // interface 0, alternate setting 0 is vendor class, DFU only from alt 1 on
    None              // same identity, but no DFU interface at all (one vendor interface)
};

// One DFU alternate setting: a memory of the device.
struct AltSetting
{
    // The iInterface string: the DfuSe memory layout, e.g.
    // "@Internal Flash  /0x08000000/064*0002Kg". Any text is allowed,
    // malformed or overlong ones included (see the README on strings longer
    // than a string descriptor can carry).
    std::string layout;
    // The layout that defines the simulated memory, when it must differ from
    // the advertised one (e.g. a test advertises a malformed string but still
    // wants flash behind it). Empty: the memory is what `layout` describes;
    // groups that cannot be parsed simply add no memory.
    std::string memoryLayout;
    // iInterface of 0 ("no string") when true.
    bool noString = false;
};

// Flash timings in real milliseconds before the bus time scale applies.
struct FlashTiming
{
    double eraseBaseMs = 20.0;      // per page/sector erase, fixed part
    double eraseMsPerKiB = 5.0;     // per page/sector erase, per KiB of the sector
    double programMsPerKiB = 12.5;  // programming, per KiB written
    double massEraseMs = 40.0;      // 0x41 without address
    double leaveMs = 10.0;          // manifestation before the device drops off the bus
};

struct DeviceProfile
{
    std::string family = "F0";

    // Device descriptor and strings.
    uint16_t vendorId = 0x0483;
    uint16_t productId = 0xDF11;
    uint16_t bcdDevice = 0x2200;
    std::string manufacturer = "STMicroelectronics";
    std::string product = "STM32  BOOTLOADER";
    std::string serial = "FFFFFFFEFFFF";
    uint16_t languageId = 0x0409;

    // Configuration: where the DFU interface sits and its memories (alt 0 first).
    DfuPlacement placement = DfuPlacement::Interface0;
    // bInterfaceClass and bInterfaceSubClass of that interface: 0xFE / 0x01 is
    // DFU; anything else makes a look-alike that hosts must not take for one.
    uint8_t dfuInterfaceClass = 0xFE;
    uint8_t dfuInterfaceSubClass = 0x01;
    std::vector<AltSetting> altSettings;

    // DFU functional descriptor.
    uint8_t dfuAttributes = 0x0B;
    uint16_t detachTimeOut = 255;
    uint16_t transferSize = 2048;
    uint16_t dfuVersion = 0x011A;

    // bwPollTimeout reported with dfuDNBUSY. When scalePollTimeout is true the
    // reported value is multiplied by the bus time scale too (so a time scale
    // of 0 also makes hosts that honour bwPollTimeout fast); set it false to
    // report exactly this value whatever the scale.
    uint32_t pollTimeoutMs = 100;
    bool scalePollTimeout = true;

    FlashTiming timing;

    // State after reset. The F4 option answers the very first GETSTATUS with
    // dfuERROR / errFIRMWARE: that is initialState dfuERROR, initialStatus
    // errFIRMWARE.
    DfuState initialState = DfuState::dfuIDLE;
    DfuStatus initialStatus = DfuStatus::OK;
    // Address pointer after reset (the start of alt 0's memory when 0).
    uint32_t initialAddressPointer = 0;

    // Start addresses of sectors (or any address inside them) whose erase and
    // write are silently skipped, as the boot loader does for protected sectors.
    std::vector<uint32_t> writeProtected;
    // Read protection: memory commands fail with errVENDOR and change nothing.
    bool readProtected = false;

    // Quirks seen on real parts (off unless a profile factory turns them on).
    // L4: a GETSTATUS that arrives while an erase runs is stalled instead of
    // held off; the erase goes on and a later GETSTATUS reports it. The ROM
    // always misses the first status request of an erase, however fast the
    // flash (so the quirk shows at instant timing too).
    bool stallsStatusDuringErase = false;
    // F745 and others: a GETSTATUS that arrives while a command or a block is
    // still being carried out answers dfuDNBUSY again (with the same short
    // bwPollTimeout) instead of being held off until the work is done. Every
    // operation answers at least one such extra dfuDNBUSY.
    bool answersBusyWhileWorking = false;
    // A device stuck in dfuERROR: CLRSTATUS is accepted but the state stays
    // dfuERROR (start in dfuERROR to have it from the first request on).
    bool clearStatusKeepsError = false;
    // H743 rev. V: erasing a sector at or above this address leaves the device
    // in dfuDNBUSY until a request stalls it (0: no such sectors).
    uint32_t staysBusyErasingFrom = 0;

    // ---- profiles of real families (layouts, identities, timings)
    // The default: F0-like, "@Internal Flash  /0x08000000/064*0002Kg" plus option bytes.
    static DeviceProfile defaults();
    static DeviceProfile f0();
    static DeviceProfile f1();
    // errFirmwareFirst: the first GETSTATUS after reset answers dfuERROR/errFIRMWARE.
    static DeviceProfile f4 (bool errFirmwareFirst = false);
    // statusStallsDuringErase: the L4 quirk above.
    static DeviceProfile l4 (bool statusStallsDuringErase = false);
    // revisionV: the H743 rev. V quirk above, for the second bank (sectors 8 to 15).
    // wTransferSize 1024, as the H743 reports.
    static DeviceProfile h7 (bool revisionV = false);
    // G431: 2 KB pages and wTransferSize 1024; longer transfers are stalled.
    static DeviceProfile g4();
    // F74x: mixed 32/128/256 KB sectors; busyReplies: the busy-again quirk above.
    static DeviceProfile f7 (bool busyReplies = false);
    // L072/L073: 1536 pages of 128 bytes, the size written without a unit
    // ("1536*128g").
    static DeviceProfile l0();
    // A boot loader of its own answering as the STM32 one, whose first 12
    // pages of 1 KB are read-only ("12*001Ka,116*001Kg").
    static DeviceProfile readOnlyFirst();
    // The default device, stuck in dfuERROR from the start (clearStatusKeepsError).
    static DeviceProfile wedged();
    // The default device with read protection active (errVENDOR on every memory operation).
    static DeviceProfile readProtectedF0();
    // By family name, case-insensitive: "default", "f0", "f1", "f4",
    // "f4-errfirmware", "l4", "l4-stall", "h7", "h7-revv", "g4", "f7", "f7-busy",
    // "l0", "read-only-first", "wedged", "read-protected". False for an
    // unknown name.
    static bool byName (const std::string& name, DeviceProfile& out);
};

} // namespace dfusim
