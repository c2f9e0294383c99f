#include "FuzzedBootLoader.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
[[noreturn]] void hostFault (const char* what)
{
    std::fprintf (stderr, "engine fuzzer: the host %s\n", what);
    std::abort();
}

// A byte of "old firmware" that the flash holds before anything is erased.
uint8_t oldContent (uint32_t address)
{
    return uint8_t ((address * 37u) ^ (address >> 8) ^ 0x5Au);
}

// Access bits of a DfuSe type letter, counted from 'a' = 1.
int accessOf (char type)
{
    return type >= 'a' && type <= 'g' ? type - 'a' + 1 : 0;
}
constexpr int readable = 1, erasable = 2, writable = 4;

// Answers a run of the fuzzer's bytes may give; anything above is faithful,
// so that most mutations leave most answers alone.
enum Fault : uint8_t
{
    none = 0,
    stallOnly,           // stalled, state unchanged (the L4 during an erase)
    stallIntoError,      // stalled, dfuERROR/errSTALLEDPKT (DFU 1.1 for a refused request)
    unplug,              // gone for good
    timeOutBefore,       // no answer; the request never reached the device
    timeOutAfter,        // the device acted, the answer was lost
    ioError,
    overflow,
    shortReply,          // an IN answer of fewer bytes than asked
    holdOff,             // the answer comes late
    falseStatus,         // the status reply's six bytes are made up
    errorStatus,         // the operation in hand fails with an error status
    moreBusy,            // the operation takes more status polls
    staysBusy,           // no operation ever ends
    skipFlash,           // the next erase or write is silently skipped (write protection)
    corruptWrite,        // the next write lands with one byte changed
    wedge,               // dfuERROR that no clear-status ends
    abortsStall,         // every abort from now on is stalled
    pollTimeout,         // the status reply's poll time-out is made up
    stateJump,           // the device is suddenly in any state with any status
    ignored,             // acknowledged, not acted on
    longHoldOff,         // the answer comes seconds late
    requestsIgnored,     // from now on every abort and clear-status is acknowledged and not acted on
    faultCount
};
} // namespace

FuzzedBootLoader::FuzzedBootLoader (FuzzedDataProvider& in, VirtualClock& c) : input (in), clock (c)
{
    // VELTARO_FUZZ_VERBOSE=2: every request, to read one input's story.
    const char* verbose = std::getenv ("VELTARO_FUZZ_VERBOSE");
    trace = verbose != nullptr && std::atoi (verbose) >= 2;
    static constexpr int starts[] = { dfuIDLE, dfuERROR, dfuDNLOAD_IDLE, dfuUPLOAD_IDLE, appIDLE, dfuDNBUSY, dfuMANIFEST };
    const uint8_t start = byte();
    initialState = start < 7 ? starts[start] : start;
    state = initialState;
    status = initialState == dfuERROR ? errFIRMWARE : OK;

    static constexpr uint32_t limits[] = { 2048, 1024, 4096, 256, 64, 2048, 1024, 2048 };
    transferLimit = limits[byte() % 8];
    nominalPollMs = byte();
    busyPolls = 1 + byte() % 4;
    holdOffMs = byte() * 10;

    const uint8_t shape = byte();
    dfuOnInterfaceOne = (shape & 1) != 0;
    dfuOnlySecondAltSetting = (shape & 0x80) != 0;
    const uint8_t index = byte();
    layoutStringIndex = index == 0 ? 4 : index;

    structured = (byte() & 1) == 0;
    if (structured)
        buildLayout();
    else
        layoutText = input.ConsumeRandomLengthString (160);

    buildDescriptors();
}

void FuzzedBootLoader::buildLayout()
{
    static const char* const names[] = { "Internal Flash  ", "Flash", "Option Bytes  ", "Mem" };
    static constexpr uint32_t addresses[] = { 0x08000000, 0x08000000, 0x08100000, 0x1FFF7800,
                                              0x20000000, 0x08004000, 0x00000000, 0 };
    struct Size { unsigned value; char unit; };
    static constexpr Size sizes[] = { { 2, 'K' }, { 1, 'K' }, { 16, 'K' }, { 64, 'K' }, { 128, 'K' }, { 256, 'B' },
                                      { 128, 'B' }, { 4, 'K' }, { 32, 'K' }, { 256, 'K' }, { 8, 'K' }, { 1, 'M' } };
    static constexpr char types[] = { 'g', 'g', 'g', 'a', 'e', 'g', 'b', 'd' };

    layoutText = std::string ("@") + names[byte() % 4] + "/";
    const int segments = 1 + byte() % 2;
    char text[64];
    for (int s = 0; s < segments; ++s)
    {
        const uint8_t choice = byte() % 8;
        uint64_t address = addresses[choice];
        if (choice == 7)
            address = input.ConsumeIntegral<uint32_t>();
        std::snprintf (text, sizeof (text), "0x%08X/", unsigned (address));
        layoutText += text;

        const int groupCount = 1 + byte() % 3;
        for (int g = 0; g < groupCount; ++g)
        {
            const uint8_t count = byte();
            const Size size = sizes[byte() % 12];
            const char type = types[byte() % 8];
            const uint8_t widths = byte();
            const unsigned n = count == 0 ? 64 : count;
            std::snprintf (text, sizeof (text), "%0*u*%0*u%c%c%s", int (widths & 3) + 1, n, int (widths >> 2 & 3) + 1,
                           size.value, size.unit, type,
                           g + 1 < groupCount ? "," : s + 1 < segments ? "/" : "");
            layoutText += text;
            const uint64_t bytes = uint64_t (size.value) << (size.unit == 'K' ? 10 : size.unit == 'M' ? 20 : 0);
            groups.push_back ({ address, bytes, n, type });
            address += bytes * n;
        }
    }
}

void FuzzedBootLoader::buildDescriptors()
{
    // DFU functional descriptor: bmAttributes, wDetachTimeOut, wTransferSize, bcdDFUVersion.
    const uint8_t placement = byte();
    const uint8_t reported = byte();
    // Sizes below 64 are no boot loader's: a host takes them for a missing one.
    static constexpr uint16_t reportedSizes[] = { 0, 1024, 4096, 64, 2048, 512, 1, 0xFFFF, 63, 8 };
    constexpr uint8_t sizeChoices = sizeof (reportedSizes) / sizeof (reportedSizes[0]);
    reportedTransferSize = reported < sizeChoices ? reportedSizes[reported] : uint16_t (transferLimit);
    const std::vector<unsigned char> functional = { 9, 0x21, 0x0B, 0xFF, 0x00, uint8_t (reportedTransferSize),
                                                    uint8_t (reportedTransferSize >> 8), 0x1A, 0x01 };
    functionalDescriptorSound = reportedTransferSize >= 64 && reportedTransferSize <= transferLimit;
    switch (placement % 8)
    {
        case 0: case 1: case 2: interfaceExtra = functional; break;
        case 3: configExtra = functional; break;
        case 4: functionalDescriptorSound = false; break; // missing
        case 5:
            // After an unknown descriptor of its own length.
            interfaceExtra = { 4, 0x24, 0x01, 0x02 };
            interfaceExtra.insert (interfaceExtra.end(), functional.begin(), functional.end());
            break;
        default:
            // Made up: any bytes of any length.
            interfaceExtra = input.ConsumeBytes<unsigned char> (byte() % 24);
            functionalDescriptorSound = false;
            break;
    }
}

bool FuzzedBootLoader::soundFor (uint32_t imageSize, unsigned int transferTimeout, int busyLimitMs,
                                 uint32_t& base) const
{
    // The string descriptor carries at most 126 characters.
    if (! structured || layoutText.size() > 126 || dfuOnlySecondAltSetting)
        return false;
    if (initialState != dfuIDLE && initialState != dfuERROR && initialState != dfuDNLOAD_IDLE
        && initialState != dfuUPLOAD_IDLE)
        return false;
    if (transferTimeout != 0 && unsigned (holdOffMs) >= transferTimeout)
        return false;
    if (int64_t (busyPolls) * nominalPollMs + holdOffMs >= busyLimitMs)
        return false;
    // Without a usable functional descriptor a host may assume 2048.
    if (! functionalDescriptorSound && transferLimit < 2048)
        return false;

    // Memories that overlap or reach past 4 GB are no real device's.
    for (const Group& g : groups)
        if (g.start + g.size * g.count > 0x100000000ull)
            return false;
    for (size_t i = 1; i < groups.size(); ++i)
        if (groups[i].start < groups[i - 1].start + groups[i - 1].size * groups[i - 1].count)
            return false;

    // The writable groups from the first on, in rising order and each where
    // the one before ends, must hold the image.
    uint64_t capacity = 0, end = 0, last = 0;
    bool started = false, contiguous = true;
    for (const Group& g : groups)
    {
        if (g.type != 'g')
        {
            if (started)
                contiguous = false;
            continue;
        }
        if (! started)
        {
            started = true;
            end = g.start;
            base = uint32_t (g.start);
        }
        else if (g.start <= last)
            return false; // not in rising order: a host may fairly refuse it
        last = g.start;
        if (contiguous && g.start == end)
        {
            capacity += g.size * g.count;
            end += g.size * g.count;
        }
        else
            contiguous = false;
    }
    // The image runs from the start of the flash: one written above it (past
    // read-only first sectors) would never start, so a host must refuse it.
    return started && base == 0x08000000 && end <= 0x100000000ull && capacity >= imageSize;
}

// ------------------------------------------------------------ flash

uint8_t& FuzzedBootLoader::flashByte (uint32_t address)
{
    auto& page = pages[address / pageSize];
    if (page.empty())
    {
        page.resize (pageSize);
        const uint32_t first = address / pageSize * pageSize;
        for (uint32_t i = 0; i < pageSize; ++i)
            page[i] = oldContent (first + i);
    }
    return page[address % pageSize];
}

uint8_t FuzzedBootLoader::flashAt (uint32_t address) const
{
    const auto page = pages.find (address / pageSize);
    return page == pages.end() ? oldContent (address) : page->second[address % pageSize];
}

const FuzzedBootLoader::Group* FuzzedBootLoader::groupHolding (uint64_t address) const
{
    for (const Group& g : groups)
        if (address >= g.start && address < g.start + g.size * g.count)
            return &g;
    return nullptr;
}

bool FuzzedBootLoader::rangeHas (uint64_t address, uint64_t length, int accessBit) const
{
    if (! structured)
        return true;
    // Groups are large compared with a block; checking both ends and each
    // group boundary in between is enough.
    for (uint64_t a = address; a < address + length;)
    {
        const Group* g = groupHolding (a);
        if (g == nullptr || (accessOf (g->type) & accessBit) == 0)
            return false;
        a = g->start + g->size * g->count;
    }
    return true;
}

void FuzzedBootLoader::eraseSectorAt (uint32_t address)
{
    if (! structured)
        return; // the sector's extent is unknown: writes simply replace
    const Group* g = groupHolding (address);
    const uint64_t first = g->start + (address - g->start) / g->size * g->size;
    const uint64_t end = std::min<uint64_t> (first + g->size, 0x100000000ull);
    for (uint64_t a = first; a < end;)
    {
        // Page by page: a sector can be a megabyte.
        uint8_t* cell = &flashByte (uint32_t (a));
        const uint64_t run = std::min<uint64_t> (end - a, pageSize - a % pageSize);
        std::memset (cell, 0xFF, size_t (run));
        a += run;
    }
}

void FuzzedBootLoader::write (uint32_t address, const unsigned char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        uint8_t& cell = flashByte (uint32_t (address + i));
        // NOR flash: a write only clears bits, so an unerased byte comes out wrong.
        cell = structured ? uint8_t (cell & bytes[i]) : bytes[i];
    }
}

// ------------------------------------------------------------ requests

void FuzzedBootLoader::advance (int64_t milliseconds)
{
    clock.now += milliseconds;
}

uint8_t FuzzedBootLoader::op()
{
    const uint8_t value = byte();
    return value < faultCount ? value : none;
}

FuzzedBootLoader::ListAnswer FuzzedBootLoader::nextListAnswer()
{
    const uint8_t value = byte();
    if (value >= 1 && value <= 4)
        perturbed = true;
    switch (value)
    {
        case 1: return ListAnswer::error;
        case 2: return ListAnswer::empty;
        case 3: return ListAnswer::twoInstruments;
        case 4: return ListAnswer::otherDevicesOnly;
        default: return ListAnswer::normal;
    }
}

bool FuzzedBootLoader::nextDescriptorFails()
{
    const bool fails = byte() == 1;
    perturbed = perturbed || fails;
    return fails;
}

int FuzzedBootLoader::nextOpenResult()
{
    static constexpr int results[] = { LIBUSB_ERROR_NOT_SUPPORTED, LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_NO_DEVICE };
    const uint8_t value = byte();
    if (gone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (value < 1 || value > 3)
        return 0;
    perturbed = true;
    return results[value - 1];
}

int FuzzedBootLoader::nextClaimResult (int number)
{
    const uint8_t value = byte();
    if (gone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (number != interfaceNumber() && number != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    perturbed = perturbed || value == 1 || value == 2;
    return value == 1 ? LIBUSB_ERROR_BUSY : value == 2 ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int FuzzedBootLoader::nextSetAltResult (int number, int alternateSetting)
{
    const uint8_t value = byte();
    if (gone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (number != interfaceNumber() || alternateSetting < 0 || alternateSetting > 1)
        return LIBUSB_ERROR_NOT_FOUND;
    perturbed = perturbed || value == 1 || value == 2;
    return value == 1 ? LIBUSB_ERROR_PIPE : value == 2 ? LIBUSB_ERROR_IO : 0;
}

int FuzzedBootLoader::controlTransfer (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                       unsigned char* data, uint16_t length, unsigned int timeout)
{
    // After an error status only status and recovery requests may follow.
    if (errorStatusSeen && requestType == 0x21 && request == 1)
        hostFault ("sent a download after an error status without clearing it");
    if (errorStatusSeen && requestType == 0xA1 && request == 2)
        hostFault ("sent an upload after an error status without clearing it");

    if (gone)
        return LIBUSB_ERROR_NO_DEVICE;

    const bool in = (requestType & 0x80) != 0;
    const bool getStatusRequest = requestType == 0xA1 && request == 3;
    const int64_t timeoutMs = timeout == 0 ? 5000 : timeout; // what a lost answer costs
    const uint8_t fault = op();
    // A few stalled status requests while busy (the L4 during an erase), a
    // late answer and a longer busy spell are what real boot loaders do: a
    // host must still complete after them.
    const bool busy = state == dfuDNLOAD_SYNC || state == dfuDNBUSY;
    statusStallsInARow = getStatusRequest && fault == stallOnly && busy ? statusStallsInARow + 1
                       : getStatusRequest                                 ? 0
                                                                          : statusStallsInARow;
    const bool tolerable = fault == holdOff || fault == moreBusy || (fault == stallOnly && statusStallsInARow > 0
                                                                     && statusStallsInARow <= 3);
    if (fault != none && ! tolerable)
        perturbed = true;

    switch (fault)
    {
        case stallOnly: return LIBUSB_ERROR_PIPE;
        case stallIntoError: return stall (true);
        case unplug: gone = true; return LIBUSB_ERROR_NO_DEVICE;
        case timeOutBefore: advance (timeoutMs); return LIBUSB_ERROR_TIMEOUT;
        case ioError: return LIBUSB_ERROR_IO;
        case overflow: return LIBUSB_ERROR_OVERFLOW;
        case staysBusy: busyForEver = true; break;
        case skipFlash: skipNextFlashOperation = true; break;
        case corruptWrite: corruptNextWrite = true; break;
        case wedge: wedged = true; state = dfuERROR; status = 1 + byte() % 15; break;
        case abortsStall: abortStalls = true; break;
        case requestsIgnored: recoveryIgnored = true; break;
        case stateJump: state = byte(); status = byte(); break;
        case ignored:
            if (in)
                return 0;
            return length;
        case errorStatus:
            errorOnNextExecute = 1 + byte() % 15;
            if (pending == Pending::none && getStatusRequest)
                fail (errorOnNextExecute);
            break;
        case moreBusy: busyLeft += byte() % 8; break;
        default: break;
    }

    int result = faithful (requestType, request, value, index, data, length);
    if (trace)
        std::fprintf (stderr, "  t=%lld %02x/%u value=%u len=%u fault=%u -> %d state=%d status=%d\n",
                      (long long) clock.nowMs(), requestType, request, value, length, fault, result, state, status);

    switch (fault)
    {
        case timeOutAfter: advance (timeoutMs); return LIBUSB_ERROR_TIMEOUT;
        case shortReply:
            if (in && result > 0)
                result = byte() % result;
            break;
        case holdOff:
        case longHoldOff:
        {
            const int64_t late = int64_t (byte()) * (fault == holdOff ? 10 : 1000);
            if (timeout != 0 && late >= timeout)
            {
                perturbed = true;
                advance (timeout);
                return LIBUSB_ERROR_TIMEOUT;
            }
            advance (late);
            break;
        }
        case falseStatus:
            if (getStatusRequest && result == 6)
                for (int i = 0; i < 6; ++i)
                    data[i] = byte();
            break;
        case pollTimeout:
            if (getStatusRequest && result == 6)
                for (int i = 1; i < 4; ++i)
                    data[i] = byte();
            break;
        default: break;
    }
    if (getStatusRequest && result == 6)
        errorStatusSeen = data[0] != OK;
    if (requestType == 0x21 && (request == 4 || request == 6) && result == 0)
        errorStatusSeen = false;
    return result;
}

int FuzzedBootLoader::stall (bool enterError)
{
    if (enterError && state != dfuERROR)
    {
        state = dfuERROR;
        status = errSTALLEDPKT;
    }
    pending = Pending::none;
    return LIBUSB_ERROR_PIPE;
}

void FuzzedBootLoader::fail (int code)
{
    state = dfuERROR;
    status = code;
    pending = Pending::none;
}

int FuzzedBootLoader::faithful (uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                unsigned char* data, uint16_t length)
{
    // Standard GET_DESCRIPTOR for strings, as libusb sends it.
    if (requestType == 0x80 && request == LIBUSB_REQUEST_GET_DESCRIPTOR)
    {
        if (value >> 8 != LIBUSB_DT_STRING)
            return LIBUSB_ERROR_PIPE;
        const std::vector<unsigned char> descriptor = stringDescriptor (uint8_t (value));
        if (descriptor.empty())
            return LIBUSB_ERROR_PIPE;
        const size_t n = std::min<size_t> (descriptor.size(), length);
        std::memcpy (data, descriptor.data(), n);
        return int (n);
    }

    if ((requestType != 0x21 && requestType != 0xA1) || index != interfaceNumber())
        return LIBUSB_ERROR_PIPE;

    switch (request)
    {
        case 0: hostFault ("sent DFU_DETACH, which ends DFU mode");

        case 1: // DFU_DNLOAD
            if (length == 0)
                hostFault ("sent a download of length zero, which ends DFU mode");
            if (state != dfuIDLE && state != dfuDNLOAD_IDLE)
                return stall (true);
            if (value == 1 || (value >= 2 && length > transferLimit))
                return stall (true);
            pending = value == 0 ? Pending::command : Pending::data;
            pendingBytes.assign (data, data + length);
            pendingBlock = value;
            busyLeft = busyPolls;
            state = dfuDNLOAD_SYNC;
            return length;

        case 2: // DFU_UPLOAD
        {
            if (state != dfuIDLE && state != dfuUPLOAD_IDLE)
                return stall (true);
            if (value == 0)
            {
                static constexpr unsigned char commands[] = { 0x00, 0x21, 0x41, 0x92 };
                const uint16_t n = std::min<uint16_t> (length, 4);
                std::memcpy (data, commands, n);
                state = n < length ? dfuIDLE : dfuUPLOAD_IDLE;
                return n;
            }
            if (value == 1 || length > transferLimit)
                return stall (true);
            const uint64_t address = addressPointer + uint64_t (value - 2) * transferLimit;
            if (address + length > 0x100000000ull || ! rangeHas (address, length, readable))
            {
                fail (errTARGET);
                return LIBUSB_ERROR_PIPE;
            }
            for (uint16_t i = 0; i < length; ++i)
                data[i] = flashAt (uint32_t (address + i));
            state = dfuUPLOAD_IDLE;
            return length;
        }

        case 3: return getStatus (data, length);

        case 4: // DFU_CLRSTATUS
            if (recoveryIgnored)
                return 0;
            if (wedged)
                return LIBUSB_ERROR_PIPE;
            if (state != dfuERROR)
                return stall (true);
            state = dfuIDLE;
            status = OK;
            return 0;

        case 5: // DFU_GETSTATE
            if (length < 1)
                return LIBUSB_ERROR_PIPE;
            data[0] = uint8_t (state);
            return 1;

        case 6: // DFU_ABORT
            if (abortStalls)
                return LIBUSB_ERROR_PIPE;
            if (recoveryIgnored)
                return 0;
            if (state == dfuERROR || state == dfuDNBUSY)
                return 0; // ignored, as the boot loader does
            if (state == dfuIDLE || state == dfuDNLOAD_SYNC || state == dfuDNLOAD_IDLE || state == 6
                || state == dfuUPLOAD_IDLE)
            {
                state = dfuIDLE;
                pending = Pending::none;
                return 0;
            }
            return stall (true);

        default: return LIBUSB_ERROR_PIPE;
    }
}

int FuzzedBootLoader::getStatus (unsigned char* data, uint16_t length)
{
    if (length < 6)
        return LIBUSB_ERROR_OVERFLOW;

    int poll = 0;
    if (state == dfuDNLOAD_SYNC || state == dfuDNBUSY)
    {
        if (busyForEver || busyLeft > 0)
        {
            --busyLeft;
            state = dfuDNBUSY;
            poll = nominalPollMs;
        }
        else
        {
            // The boot loader holds this answer back until the flash is done.
            advance (holdOffMs);
            execute();
        }
    }
    data[0] = uint8_t (status);
    data[1] = uint8_t (poll);
    data[2] = uint8_t (poll >> 8);
    data[3] = uint8_t (poll >> 16);
    data[4] = uint8_t (state);
    data[5] = 0;
    return 6;
}

void FuzzedBootLoader::execute()
{
    const Pending what = pending;
    pending = Pending::none;
    state = dfuDNLOAD_IDLE;
    status = OK;
    if (what == Pending::none)
        return;
    if (errorOnNextExecute != 0)
    {
        fail (errorOnNextExecute);
        errorOnNextExecute = 0;
        return;
    }
    const bool skip = skipNextFlashOperation;
    skipNextFlashOperation = false;

    if (what == Pending::command)
    {
        const auto address = [this] {
            return uint32_t (pendingBytes[1] | pendingBytes[2] << 8 | pendingBytes[3] << 16
                             | uint32_t (pendingBytes[4]) << 24);
        };
        if (pendingBytes.size() == 5 && pendingBytes[0] == 0x21)
        {
            if (structured && groupHolding (address()) == nullptr)
                return fail (errTARGET);
            addressPointer = address();
        }
        else if (pendingBytes.size() == 5 && pendingBytes[0] == 0x41)
        {
            if (! rangeHas (address(), 1, erasable))
                return fail (errTARGET);
            if (! skip)
                eraseSectorAt (address());
        }
        else
            fail (errSTALLEDPKT); // no other command is known to this host's needs
        return;
    }

    const uint64_t address = addressPointer + uint64_t (pendingBlock - 2) * transferLimit;
    if (address + pendingBytes.size() > 0x100000000ull || ! rangeHas (address, pendingBytes.size(), writable))
        return fail (errTARGET);
    if (corruptNextWrite)
    {
        corruptNextWrite = false;
        pendingBytes[byte() % pendingBytes.size()] ^= uint8_t (byte() | 1);
    }
    if (! skip)
        write (uint32_t (address), pendingBytes.data(), pendingBytes.size());
}

std::vector<unsigned char> FuzzedBootLoader::stringDescriptor (uint8_t index) const
{
    if (index == 0)
        return { 4, LIBUSB_DT_STRING, 0x09, 0x04 };
    if (index != layoutStringIndex)
        return {};
    // A descriptor is at most 255 bytes: 126 characters.
    const size_t characters = std::min<size_t> (layoutText.size(), 126);
    std::vector<unsigned char> descriptor = { uint8_t (2 + 2 * characters), LIBUSB_DT_STRING };
    for (size_t i = 0; i < characters; ++i)
    {
        descriptor.push_back (uint8_t (layoutText[i]));
        descriptor.push_back (0);
    }
    return descriptor;
}
