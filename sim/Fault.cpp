/*
 * Converts fault kinds, request kinds and libusb error codes to and from text, and renders a Fault
 * as one line. Three tables of value and name pairs feed two shared searches, lookup for parsing
 * and nameOf for printing, so the spelling lives in one place. Parsing ignores case; printing uses
 * the table's spelling. The libusb functions add the optional prefix and plain numbers on top of
 * the table.
 */
#include "Fault.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace dfusim
{
namespace
{
// A new kind needs a row here and a larger array size. A kind without a row prints as "?" and
// cannot be parsed, while a size above the row count would leave a null name that lookup turns
// into a std::string.
const std::array<std::pair<FaultKind, const char*>, 12> faultKinds { {
    { FaultKind::InitFails, "InitFails" },
    { FaultKind::DeviceListFails, "DeviceListFails" },
    { FaultKind::OpenFails, "OpenFails" },
    { FaultKind::ClaimFails, "ClaimFails" },
    { FaultKind::SetAltFails, "SetAltFails" },
    { FaultKind::StringFails, "StringFails" },
    { FaultKind::RequestFails, "RequestFails" },
    { FaultKind::ShortStatus, "ShortStatus" },
    { FaultKind::ErrorStatus, "ErrorStatus" },
    { FaultKind::StaysBusy, "StaysBusy" },
    { FaultKind::Unplug, "Unplug" },
    { FaultKind::Wedge, "Wedge" },
} };

const std::array<std::pair<RequestKind, const char*>, 13> requestKinds { {
    { RequestKind::Any, "Any" },
    { RequestKind::Detach, "Detach" },
    { RequestKind::Dnload, "Dnload" },
    { RequestKind::Command, "Command" },
    { RequestKind::Block, "Block" },
    { RequestKind::Leave, "Leave" },
    { RequestKind::Upload, "Upload" },
    { RequestKind::GetStatus, "GetStatus" },
    { RequestKind::ClrStatus, "ClrStatus" },
    { RequestKind::GetState, "GetState" },
    { RequestKind::Abort, "Abort" },
    { RequestKind::GetDescriptor, "GetDescriptor" },
    { RequestKind::Standard, "Standard" },
} };

// Names are stored without their LIBUSB_ERROR_ prefix, which parseLibusbError strips and
// libusbErrorName puts back.
const std::array<std::pair<int, const char*>, 13> libusbErrors { {
    { LIBUSB_ERROR_IO, "IO" },
    { LIBUSB_ERROR_INVALID_PARAM, "INVALID_PARAM" },
    { LIBUSB_ERROR_ACCESS, "ACCESS" },
    { LIBUSB_ERROR_NO_DEVICE, "NO_DEVICE" },
    { LIBUSB_ERROR_NOT_FOUND, "NOT_FOUND" },
    { LIBUSB_ERROR_BUSY, "BUSY" },
    { LIBUSB_ERROR_TIMEOUT, "TIMEOUT" },
    { LIBUSB_ERROR_OVERFLOW, "OVERFLOW" },
    { LIBUSB_ERROR_PIPE, "PIPE" },
    { LIBUSB_ERROR_INTERRUPTED, "INTERRUPTED" },
    { LIBUSB_ERROR_NO_MEM, "NO_MEM" },
    { LIBUSB_ERROR_NOT_SUPPORTED, "NOT_SUPPORTED" },
    { LIBUSB_ERROR_OTHER, "OTHER" },
} };

std::string lower (std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative char values other
    // than EOF.
    std::transform (text.begin(), text.end(), text.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

// Leaves out untouched when no name matches; parseLibusbError relies on that to go on to the
// numeric form.
template <typename Table, typename Value>
bool lookup (const Table& table, const std::string& text, Value& out)
{
    for (const auto& entry : table)
    {
        if (lower (entry.second) == lower (text))
        {
            out = entry.first;
            return true;
        }
    }
    return false;
}

template <typename Table, typename Value>
std::string nameOf (const Table& table, Value value)
{
    for (const auto& entry : table)
        if (entry.first == value)
            return entry.second;
    return "?";
}
} // namespace

std::string faultKindName (FaultKind kind) { return nameOf (faultKinds, kind); }
std::string requestKindName (RequestKind kind) { return nameOf (requestKinds, kind); }
bool parseFaultKind (const std::string& text, FaultKind& out) { return lookup (faultKinds, text, out); }
bool parseRequestKind (const std::string& text, RequestKind& out) { return lookup (requestKinds, text, out); }

bool parseLibusbError (const std::string& text, int& out)
{
    std::string name = text;
    // rfind with position 0 tests only the start of the text. The prefix is 13 characters long, so
    // "LIBUSB_ERROR_PIPE" is looked up as "PIPE".
    if (lower (name).rfind ("libusb_error_", 0) == 0)
        name = name.substr (13);
    if (lookup (libusbErrors, name, out))
        return true;
    char* end = nullptr;
    const long value = std::strtol (text.c_str(), &end, 10);
    // Empty text needs its own test, since strtol then stops at the terminator just as after a
    // full number. "-9" passes, as does a code without a name such as "-42"; "0", "5", "-9x" and
    // "-100" are refused.
    if (text.empty() || *end != '\0' || value >= 0 || value < -99)
        return false;
    out = static_cast<int> (value);
    return true;
}

std::string libusbErrorName (int code)
{
    // Success has no row in the table, so it is answered before the search.
    if (code == LIBUSB_SUCCESS)
        return "LIBUSB_SUCCESS";
    for (const auto& entry : libusbErrors)
        if (entry.first == code)
            return std::string ("LIBUSB_ERROR_") + entry.second;
    return "LIBUSB_ERROR_" + std::to_string (code);
}

// Gives, for example, "RequestFails request=Dnload n=2 error=LIBUSB_ERROR_PIPE"; a repeat of 1 is
// left out.
std::string Fault::describe() const
{
    std::string text = faultKindName (kind) + " request=" + requestKindName (request)
                     + " n=" + std::to_string (occurrence);
    if (repeat != 1)
        text += " repeat=" + std::to_string (repeat);
    // Prints only the field that matters for the kind. A new kind falls into the default and shows
    // its libusb error unless it gets a case of its own.
    switch (kind)
    {
        case FaultKind::ErrorStatus:
        case FaultKind::Wedge: text += " status=" + statusName (status); break;
        case FaultKind::ShortStatus: text += " length=" + std::to_string (length); break;
        case FaultKind::StringFails: text += " string=" + std::to_string (stringIndex); break;
        case FaultKind::StaysBusy:
        case FaultKind::Unplug: break;
        default: text += " error=" + libusbErrorName (error); break;
    }
    return text;
}

} // namespace dfusim
