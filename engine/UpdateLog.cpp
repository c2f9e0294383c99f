/*
 * Turns phase changes, USB requests and their results into time-stamped text lines and a small
 * keyed header, all held in memory until render joins them. Each event method formats its line and
 * sends it through addLine, which first drains the lines libusb has waiting and then hands the
 * text to keepLine to be stamped and stored in the head or the tail. Facts about the update as a
 * whole go through setField instead. A log begins with start, which empties the stores and sets
 * the time that the stamps count from.
 */
#include "UpdateLog.h"

#include "DfuState.h"
#include "DfuseCommand.h"
#include "FirmwarePayload.h"
#include "UsbLibraryLog.h"

#include <libusb.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace
{
// Room kept for the header and the line that counts what was left out; the
// header's longest values (layout and serial) are cut to fit it.
constexpr size_t headerReserve = 4096;
constexpr size_t longestValue = 256;
// Bounds an entry's text only; keepLine adds the stamp and the newline on top and counts them
// towards the limits.
constexpr size_t longestLine = 512;

// What a DfuSe command (a download with block number 0) asks for, in words.
std::string dfuseCommandText (const unsigned char* data, uint16_t length)
{
    // A command with an address is exactly five bytes: the command, then the address with its
    // lowest byte first, so 00 00 01 08 gives 0x08010000.
    if (data == nullptr || length != 5)
        return {};
    const uint32_t address = uint32_t (data[1]) | uint32_t (data[2]) << 8 | uint32_t (data[3]) << 16
                           | uint32_t (data[4]) << 24;
    const char* command = data[0] == DfuseCommand::erase ? "erase"
                        : data[0] == DfuseCommand::setAddressPointer ? "set address pointer" : nullptr;
    // Any other command yields an empty text, so requestDone's line simply ends after the result.
    if (command == nullptr)
        return {};
    char text[48];
    std::snprintf (text, sizeof (text), "  (%s 0x%08x)", command, unsigned (address));
    return text;
}

const char* requestName (uint8_t request)
{
    static const char* const names[] = { "DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT" };
    // The request number is the index, so the order of the names must stay that of the DFU request
    // codes; 7 and above give "REQUEST".
    return size_t (request) < std::size (names) ? names[request] : "REQUEST";
}

std::string resultText (int result)
{
    // Negative results are libusb errors and are shown by name; others are shown as the plain
    // number.
    return result < 0 ? std::string (libusb_error_name (result)) : std::to_string (result);
}

// Bytes as two hex digits each; only short transfers (DfuSe commands) are shown whole.
std::string hexBytes (const unsigned char* data, size_t length)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < length; ++i)
    {
        // The longest piece is a space, two digits and the terminator, which fills the four bytes
        // exactly.
        std::snprintf (byte, sizeof (byte), i == 0 ? "%02x" : " %02x", data[i]);
        text += byte;
    }
    return text;
}

// One line per entry: a text the device or the updater gave is kept on its line.
std::string oneLine (std::string text, size_t longest)
{
    std::string out;
    for (const char c : text)
    {
        // Compared as unsigned, so that UTF-8 bytes from 0x80 up are kept; as a signed char they
        // would be negative and turn into '?'.
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r' || static_cast<unsigned char> (c) < 0x20)
            out += '?';
        else
            out += c;
    }
    // Cut after the escaping, because a newline or tab grows to two bytes.
    if (out.size() > longest)
        out.resize (longest);
    return out;
}
} // namespace

UpdateLog::UpdateLog (size_t limitBytes, EngineClock& clockToUse)
    : limit (limitBytes), clock (clockToUse)
{
    // With the default 262144 bytes the reserve is 4096, leaving 129024 each for head and tail; a
    // limit below 16384 gives up a quarter instead.
    const size_t reserve = std::min (headerReserve, limit / 4);
    headLimit = (limit - reserve) / 2;
    tailLimit = limit - reserve - headLimit;
}

void UpdateLog::start (const juce::String& programVersion, juce::Time wallClock)
{
    header.clear();
    head.clear();
    tail.clear();
    headBytes = tailBytes = leftOut = 0;
    headFull = false;
    finishedAlready = false;
    started = true;
    // Must be set before takeLibraryLines below, since keepLine subtracts it for every stamp.
    startMs = clock.nowMs();

    setField ("program", "Veltaro Firmware Updater " + programVersion.toStdString());
    setField ("firmware", firmwareVersion);
    setField ("system", juce::SystemStats::getOperatingSystemName().toStdString());
    setField ("started", wallClock.toISO8601 (true).toStdString());
    // What libusb said while the program searched belongs to this update.
    takeLibraryLines ("(while searching) ");
}

void UpdateLog::setField (const char* key, std::string value)
{
    value = oneLine (std::move (value), longestValue);
    // A known key is overwritten in place, so opening the device again updates its line and the
    // header keeps its order.
    for (auto& field : header)
        if (field.first == key)
        {
            field.second = std::move (value);
            return;
        }
    header.emplace_back (key, std::move (value));
}

void UpdateLog::add (const char* format, ...)
{
    char text[longestLine];
    va_list args;
    va_start (args, format);
    // Longer text is cut to 511 characters and a terminator.
    std::vsnprintf (text, sizeof (text), format, args);
    va_end (args);
    addLine (text);
}

void UpdateLog::addLine (std::string text)
{
    takeLibraryLines ("");
    keepLine (std::move (text));
}

void UpdateLog::takeLibraryLines (const char* prefix)
{
    std::vector<std::string> lines;
    // Uses keepLine, not addLine, which would call back into this method. The stamps show when the
    // lines were taken over, not when libusb logged them.
    if (const size_t dropped = UsbLibraryLog::takeAll (lines); dropped > 0)
        keepLine (std::string (prefix) + "libusb: " + std::to_string (dropped) + " earlier lines left out");
    for (std::string& line : lines)
        keepLine (prefix + std::move (line));
}

void UpdateLog::keepLine (std::string text)
{
    char stamp[32];
    std::snprintf (stamp, sizeof (stamp), "%8" PRId64 " ms  ", clock.nowMs() - startMs);
    std::string line = stamp + oneLine (std::move (text), longestLine) + "\n";

    // headFull stays set after the first line that does not fit. With 24 bytes left, a 40-byte
    // line goes to the tail, and a later 20-byte line must follow it there, or it would be
    // rendered ahead of older lines.
    if (! headFull && headBytes + line.size() <= headLimit)
    {
        headBytes += line.size();
        head.push_back (std::move (line));
        return;
    }
    headFull = true;
    tailBytes += line.size();
    tail.push_back (std::move (line));
    // The oldest tail lines go first. A line larger than the whole tail limit ends up dropping
    // itself too, hence the check for empty.
    while (tailBytes > tailLimit && ! tail.empty())
    {
        tailBytes -= tail.front().size();
        tail.pop_front();
        ++leftOut;
    }
}

void UpdateLog::phaseChanged (UpdatePhase phase)
{
    add ("phase %s", phaseName (phase));
}

void UpdateLog::finished (const juce::String& title, const juce::String& message, UpdatePhase lastPhase)
{
    finishedAlready = true;
    setField ("outcome", title.toStdString());
    addLine ("outcome: " + title.toStdString() + " (in " + phaseName (lastPhase) + "): " + message.toStdString());
}

void UpdateLog::note (const std::string& text)
{
    addLine (text);
}

void UpdateLog::deviceOpened (const DeviceIdentity& device, int result)
{
    if (device.present)
    {
        char text[160];
        // bcdDevice holds its digits in hex, so 0x0200 prints as 2.00.
        std::snprintf (text, sizeof (text), "USB %04x:%04x bcdDevice %x.%02x, bus %u address %u, DFU interface %d",
                       unsigned (device.vendorId), unsigned (device.productId), unsigned (device.bcdDevice >> 8),
                       unsigned (device.bcdDevice & 0xff),
                       unsigned (device.bus), unsigned (device.address), device.interfaceNumber);
        setField ("device", text);
        setField ("serial", device.serial.empty() ? std::string ("(not readable)") : device.serial);
        setField ("transfer size", std::to_string (device.transferSize));
    }
    else
    {
        setField ("device", "(gone before it could be opened)");
    }
    add ("open -> %s", resultText (result).c_str());
}

void UpdateLog::requestDone (uint8_t request, uint16_t value, uint16_t length, const unsigned char* data, int result)
{
    // The address of a DfuSe command is what support needs; the contents of a
    // firmware block are the image's own.
    const bool showData = data != nullptr && length > 0 && length <= 8 && request != dfu::DFU_UPLOAD;
    // The temporary strings behind these c_str() pointers live until the whole call ends, so add
    // can still read them.
    add ("%s wValue=%u len=%u%s%s -> %s%s", requestName (request), unsigned (value), unsigned (length),
         showData ? " data=" : "", showData ? hexBytes (data, length).c_str() : "", resultText (result).c_str(),
         request == dfu::DFU_DNLOAD && value == 0 ? dfuseCommandText (data, length).c_str() : "");
}

void UpdateLog::statusRead (int result, int32_t status, int32_t pollTimeout, int32_t state)
{
    // Status, poll time and state are logged only for a full six-byte reply.
    if (result < 0)
        add ("GETSTATUS len=6 -> %s", resultText (result).c_str());
    else if (result != 6)
        add ("GETSTATUS len=6 -> %d (short reply)", result);
    else
        add ("GETSTATUS len=6 -> 6 status=%d(%s) poll=%d state=%d(%s)", int (status), statusName (status),
             int (pollTimeout), int (state), stateName (state));
}

void UpdateLog::layoutRead (const char* text, int result)
{
    // Two bytes are held back for the quotes, so setField's own cut at 256 cannot remove the
    // closing one. Its second pass changes nothing, as the control characters are already
    // replaced.
    if (result >= 0)
        setField ("layout", std::string ("\"") + oneLine (text, longestValue - 2) + "\"");
    add ("layout string -> %s", resultText (result).c_str());
}

std::string UpdateLog::render() const
{
    std::string text;
    text.reserve (std::min (limit, headBytes + tailBytes + headerReserve));
    text += "Veltaro Firmware Updater: the last update\n";
    for (const auto& [key, value] : header)
        text += key + ": " + value + "\n";
    text += "\n";
    for (const auto& line : head)
        text += line;
    // Stands between head and tail, where the dropped lines were.
    if (leftOut > 0)
        text += "... " + std::to_string (leftOut) + " lines left out ...\n";
    for (const auto& line : tail)
        text += line;
    return text;
}

const char* UpdateLog::phaseName (UpdatePhase phase)
{
    // There is no default case, so compilers that check enum switches can point out a phase added
    // later.
    switch (phase)
    {
        case UpdatePhase::Searching: return "Searching";
        case UpdatePhase::Initialising: return "Initialising";
        case UpdatePhase::Erasing: return "Erasing";
        case UpdatePhase::Programming: return "Programming";
        case UpdatePhase::TidyingUp: return "TidyingUp";
        case UpdatePhase::Complete: return "Complete";
        case UpdatePhase::Failed: return "Failed";
    }
    return "?";
}

const char* UpdateLog::stateName (int32_t state)
{
    static const char* const names[] = { "appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC", "dfuDNBUSY",
                                         "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
                                         "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR" };
    // The sign is tested before the cast, which would turn a negative state into a huge index.
    // State 5 gives dfuDNLOAD-IDLE, 11 gives "unknown".
    return state >= 0 && size_t (state) < std::size (names) ? names[state] : "unknown";
}

const char* UpdateLog::statusName (int32_t status)
{
    // Indexed by the DFU status code, so the order matters: 0 is OK, 8 is errADDRESS, 15 is
    // errSTALLEDPKT.
    static const char* const names[] = { "OK", "errTARGET", "errFILE", "errWRITE", "errERASE", "errCHECK_ERASED",
                                         "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE", "errFIRMWARE",
                                         "errVENDOR", "errUSBR", "errPOR", "errUNKNOWN", "errSTALLEDPKT" };
    return status >= 0 && size_t (status) < std::size (names) ? names[status] : "unknown";
}
