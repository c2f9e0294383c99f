// The update steps of STM32USBUpdater: bringing the boot loader to dfuIDLE,
// erasing the sectors the image needs and writing it block by block.

#include "STM32USBUpdater.h"

#include "FailureTexts.h"
#include "FirmwarePayload.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint16_t commandBlock = 0;
constexpr uint16_t firstDataBlock = 2; // DfuSe writes block 2 exactly at the address pointer

// Bytes the writable groups hold from the first group's start on, as long as
// each group begins where the one before it ends.
uint64_t contiguousCapacity (const std::vector<Sector>& sectors)
{
    uint64_t capacity = 0;
    uint64_t end = sectors.front().address;
    for (const Sector& group : sectors)
    {
        if (group.address != end)
            break;
        const uint64_t bytes = uint64_t (group.count) * group.size;
        capacity += bytes;
        end += bytes;
    }
    return capacity;
}
} // namespace

UpdatePhase STM32USBUpdater::failWith (const char* text)
{
    // A step the stop request ended has not failed: the device said nothing
    // wrong, so no failure text may stand for it.
    if (! stopped)
        message = text;
    return UpdatePhase::Failed;
}

bool STM32USBUpdater::pause (int milliseconds)
{
    if (! stopRequested)
    {
        clock->sleepMs (milliseconds);
        return true;
    }
    // Against the clock, not a count of slices: a slice that ends late does
    // not make the wait longer than asked.
    const int64_t until = clock->nowMs() + milliseconds;
    for (;;)
    {
        // Also after the last slice: a stop heard then sends nothing more.
        if (stopRequested())
        {
            stopped = true;
            return false;
        }
        const int64_t left = until - clock->nowMs();
        if (left <= 0)
            return true;
        clock->sleepMs (int (std::min<int64_t> (left, stopSliceMs)));
    }
}

size_t STM32USBUpdater::sectorIndexFor (uint32_t address) const
{
    return Sector::groupHolding (sectors, address);
}

bool STM32USBUpdater::waitWhileBusy (int64_t busySinceMs, int milliseconds)
{
    // At least a millisecond, so that a device reporting no poll time-out
    // still counts towards the busy bound instead of being asked in a tight loop.
    const int wait = std::max (1, milliseconds);
    // The device may not be asked again before its poll time-out has passed,
    // so a wait that would end beyond the bound is not begun.
    if (clock->nowMs() - busySinceMs + wait > busyLimitMs)
        return false;
    return pause (wait);
}

int STM32USBUpdater::statusWhileBusy (int64_t busySinceMs)
{
    // A failed request replaces the poll time-out with its fallback; the
    // device's own last value is the one to wait.
    const int lastPollTimeout = pollTimeout;
    for (int stalls = 0;; ++stalls)
    {
        const int result = dfuGetStatus();
        if (result != LIBUSB_ERROR_PIPE || stalls == maxStatusStalls)
            return result;
        if (! waitWhileBusy (busySinceMs, lastPollTimeout))
            return result;
    }
}

int STM32USBUpdater::sendDfuseCommand (const DfuseCommand& command)
{
    // One busy bound for the command, however often it is sent.
    const int64_t busySince = clock->nowMs();
    for (int repeats = 0;; ++repeats)
    {
        int result = dfuDownload (command.bytes, command.length, commandBlock);
        if (result < 0)
            return result;

        result = statusWhileBusy (busySince);
        while (result >= 0 && dfuState == dfu::dfuDNBUSY)
        {
            if (! waitWhileBusy (busySince, pollTimeout))
                return LIBUSB_ERROR_TIMEOUT;
            result = statusWhileBusy (busySince);
        }
        if (result < 0)
            return result;
        // An error status is a rejected command: the step ends here, with the
        // device's state intact.
        if (dfuStatus != dfu::OK)
            return commandRejected;
        // The boot loader reports a command it carried out with
        // dfuDNLOAD-IDLE; no other state says it happened.
        if (dfuState == dfu::dfuDNLOAD_IDLE)
            return result;
        if (dfuState != dfu::dfuERROR || repeats == maxCommandRepeats)
            return commandNotCarriedOut;
        // dfuERROR with status OK is an error without a reason: the command
        // may not have been carried out (a pointer not moved would put the
        // block, and its read-back, at the previous address). Cleared, the
        // device takes it again; an erase or a pointer set twice does no harm.
        const int cleared = dfuClearStatus();
        if (cleared < 0)
            return cleared;
    }
}

UpdatePhase STM32USBUpdater::stepInitialise (double& progress)
{
    switch (initStep)
    {
        case 0:
        {
            // A notice about several instruments must not outlive the search.
            message = successText();
            const int opened = openDevice();
            // Who the instrument is (its serial number: two standard
            // descriptor requests, which leave the DFU state as it is) is read
            // whether or not anyone observes, so that an observer changes
            // nothing the device sees.
            const DeviceIdentity identity = identify();
            if (requestObserver != nullptr)
                requestObserver->deviceOpened (identity, opened);
            if (opened != 0)
                return UpdatePhase::Failed;
            initStep = 1;
            progress = 0.33;
            return UpdatePhase::Initialising;
        }

        case 1:
            return bringToIdle (progress);

        case 2:
            if (readMemoryLayout() != 0)
                return UpdatePhase::Failed;
            // Checked before anything is erased, so an update that cannot
            // succeed leaves the instrument's firmware as it was.
            if (sectors.empty())
                return failWith (FailureTexts::noWritableSector);
            // An image written further up (above read-only first sectors)
            // would read back as written and never start.
            if (sectors.front().address != firmwareImageAddress)
                return failWith (FailureTexts::imageStartNotWritable);
            if (contiguousCapacity (sectors) < imageSize)
                return failWith (FailureTexts::imageDoesNotFit);
            position = 0;
            progress = 1.0;
            return UpdatePhase::Erasing;

        default:
            return failWith (FailureTexts::initStepOutOfRange);
    }
}

UpdatePhase STM32USBUpdater::bringToIdle (double& progress)
{
    if (recoveringSinceMs < 0)
        recoveringSinceMs = clock->nowMs();
    if (dfuGetStatus() < 0)
        return failWith (FailureTexts::statusRequestFailed);

    // A device that keeps needing an abort or a clear-status (one that stays
    // in dfuERROR however often it is cleared) must not keep the update here;
    // nor may the next status request come before the poll time-out it asked
    // for, so one that would come after the bound is given up now. Once given
    // up, nothing more is asked, so nothing is waited for either.
    const bool givenUp = recoveries >= maxRecoveries
                      || clock->nowMs() - recoveringSinceMs + std::max (0, pollTimeout) > busyLimitMs;

    enum class Outcome { again, idle, failed };
    Outcome outcome = Outcome::failed;
    // dfuIDLE with an error status is no idle device: it is cleared like one
    // in dfuERROR before anything else is sent.
    const int32_t state = dfuState == dfu::dfuIDLE && dfuStatus != dfu::OK ? int32_t (dfu::dfuERROR) : dfuState;
    switch (state)
    {
        case dfu::appIDLE:
        case dfu::appDETACH:
            message = FailureTexts::applicationMode;
            break;
        case dfu::dfuIDLE:
            outcome = Outcome::idle;
            break;
        case dfu::dfuDNLOAD_IDLE:
        case dfu::dfuUPLOAD_IDLE:
            if (givenUp)
                return failWith (FailureTexts::abortFailed);
            if (dfuAbort() < 0)
                message = FailureTexts::abortFailed;
            else
                outcome = Outcome::again;
            break;
        case dfu::dfuERROR:
        {
            if (givenUp)
                return failWith (FailureTexts::clearStatusFailed);
            const int cleared = dfuClearStatus();
            // A strict device stalls a clear-status in dfuIDLE, error status
            // or not: not yet clear, so the state is read again next call.
            if (cleared >= 0 || (cleared == LIBUSB_ERROR_PIPE && dfuState == dfu::dfuIDLE))
                outcome = Outcome::again;
            else
                message = FailureTexts::clearStatusFailed;
            break;
        }
        default:
            message = FailureTexts::unexpectedState;
            break;
    }

    const bool waited = pause (std::min (pollTimeout, busyLimitMs));

    switch (outcome)
    {
        case Outcome::again:
            if (! waited)
                return UpdatePhase::Failed;
            ++recoveries;
            return UpdatePhase::Initialising;
        case Outcome::idle:
            if (! waited)
                return UpdatePhase::Failed;
            progress = 0.67;
            initStep = 2;
            return UpdatePhase::Initialising;
        case Outcome::failed:
            break;
    }
    // Failed before the wait: the failure stands, whether a stop came during
    // the wait or not.
    stopped = false;
    return UpdatePhase::Failed;
}

UpdatePhase STM32USBUpdater::stepErase (double& progress)
{
    // The layout was checked to hold the image without a gap; an address no
    // group holds is therefore never guessed at: nothing is erased there.
    const uint32_t target = sectors.empty() ? 0 : sectors.front().address + position;
    const size_t group = sectorIndexFor (target);
    if (group >= sectors.size())
        return failWith (FailureTexts::eraseFailed);

    // A group that holds an address has sectors of at least a byte, so every
    // erase moves on; the sector that reaches the image's end is the last
    // (also when it ends exactly there), and nothing wraps past it.
    const uint32_t sectorSize = sectors[group].size;
    const bool lastSector = sectorSize >= imageSize - position;
    position = lastSector ? imageSize : position + sectorSize;
    progress = std::min (1.0, double (position) / double (imageSize));

    if (sendDfuseCommand (DfuseCommand::withAddress (DfuseCommand::erase, target)) < 0)
        return failWith (FailureTexts::eraseFailed);

    if (! lastSector)
        return UpdatePhase::Erasing;
    position = 0;
    return UpdatePhase::Programming;
}

UpdatePhase STM32USBUpdater::stepProgram (double& progress)
{
    // As when erasing: an address no group holds gets no block, and neither
    // does a position at or past the image's end (an empty block would make
    // the boot loader leave DFU).
    const uint32_t target = sectors.empty() ? 0 : sectors.front().address + position;
    const size_t group = sectorIndexFor (target);
    if (group >= sectors.size() || position >= imageSize)
        return failWith (FailureTexts::setAddressFailed);
    // Never more than the device takes in one transfer: a longer one is
    // stalled. Small blocks are slow but work; a size of 0 counts as absent,
    // so no block is ever empty, whatever the field holds. The read-back uses
    // the same length, so it stays within the size too.
    const uint32_t blockLimit = transferSize > 0 ? std::min<uint32_t> (maxBlockLength, transferSize) : maxBlockLength;
    auto length = uint16_t (std::min<uint32_t> (sectors[group].size, blockLimit));

    // The block that reaches the image's end is the last, also when it ends
    // exactly there.
    UpdatePhase next = UpdatePhase::Programming;
    if (length >= imageSize - position)
    {
        length = uint16_t (imageSize - position);
        next = UpdatePhase::TidyingUp;
    }

    if (sendDfuseCommand (DfuseCommand::withAddress (DfuseCommand::setAddressPointer, target)) < 0)
        return failWith (FailureTexts::setAddressFailed);
    if (dfuDownload (imageData + position, length, firstDataBlock) < 0)
        return failWith (FailureTexts::blockDownloadFailed);
    if (! blockAccepted())
        return failWith (FailureTexts::blockNotTaken);
    if (const char* failure = verifyBlock (imageData + position, length))
        return failWith (failure);

    progress = std::min (1.0, double (position) / double (imageSize));
    position += length;
    return next;
}

bool STM32USBUpdater::blockAccepted()
{
    const int64_t busySince = clock->nowMs();
    for (;;)
    {
        if (statusWhileBusy (busySince) < 0)
            return false;
        if (dfuState == dfu::dfuDNLOAD_IDLE || dfuState == dfu::dfuMANIFEST || dfuState == dfu::dfuERROR)
            return dfuStatus == dfu::OK;
        if (! waitWhileBusy (busySince, pollTimeout))
            return false;
    }
}

const char* STM32USBUpdater::verifyBlock (const unsigned char* expected, uint16_t length)
{
    // The boot loader skips write-protected sectors and still reports success,
    // so only reading the block back shows whether it is really there.
    if ((dfuState == dfu::dfuERROR ? dfuClearStatus() : dfuAbort()) < 0)
        return FailureTexts::readBackFailed;

    readBack.resize (maxBlockLength);
    const int received = dfuUpload (readBack.data(), length, firstDataBlock);
    if (received < 0 || dfuAbort() < 0)
        return FailureTexts::readBackFailed;

    if (received != length || std::memcmp (readBack.data(), expected, length) != 0)
        return FailureTexts::blockDiffers;
    return nullptr;
}

UpdatePhase STM32USBUpdater::stepTidyUp (double& progress)
{
    pollIntervalMs = 100;
    progress += 0.1;
    return progress >= 0.95 ? UpdatePhase::Complete : UpdatePhase::TidyingUp;
}
