/*
 * Converts DFU states, status codes and request codes to text, and states and status codes back
 * from text. The name tables are indexed by the numeric enum value, so their order has to match
 * the enums. Both parsers go through parseName and cast its result only after it succeeds, which
 * leaves the caller's variable unchanged on failure.
 */
#include "DfuTypes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace dfusim
{
namespace
{
const std::array<const char*, 11> stateNames {
    "appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC", "dfuDNBUSY", "dfuDNLOAD-IDLE",
    "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR"
};

const std::array<const char*, 16> statusNames {
    "OK", "errTARGET", "errFILE", "errWRITE", "errERASE", "errCHECK_ERASED", "errPROG",
    "errVERIFY", "errADDRESS", "errNOTDONE", "errFIRMWARE", "errVENDOR", "errUSBR", "errPOR",
    "errUNKNOWN", "errSTALLEDPKT"
};

const std::array<const char*, 7> requestNames {
    "DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT"
};

// Scenario files may write dfuDNLOAD_IDLE or dfuDnload-Idle; compare loosely.
std::string folded (const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '_' ? '-' : static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
    return out;
}

template <size_t N>
bool parseName (const std::array<const char*, N>& names, const std::string& text, int& out)
{
    // The empty check is needed because all_of is true for an empty range. A sign or a hex prefix
    // makes the text a name, which then matches no table entry.
    if (! text.empty() && std::all_of (text.begin(), text.end(), [] (char c) { return std::isdigit (static_cast<unsigned char> (c)) != 0; }))
    {
        const long value = std::strtol (text.c_str(), nullptr, 10);
        // 255 is the limit of the enums' uint8_t, not of the table: "200" is accepted as a state
        // and prints as "state200". strtol saturates on overlong digits, so those are refused here
        // too.
        if (value < 0 || value > 255)
            return false;
        out = static_cast<int> (value);
        return true;
    }
    for (size_t i = 0; i < N; ++i)
    {
        // Both sides are folded, so "dfuDnload_Idle" and the table's "dfuDNLOAD-IDLE" meet as
        // "dfudnload-idle" and give 5.
        if (folded (names[i]) == folded (text))
        {
            out = static_cast<int> (i);
            return true;
        }
    }
    return false;
}
} // namespace

std::string stateName (DfuState state)
{
    const auto index = static_cast<size_t> (state);
    // The bounds check matters because parseState lets through numbers that have no name.
    return index < stateNames.size() ? stateNames[index] : "state" + std::to_string (index);
}

std::string statusName (DfuStatus status)
{
    const auto index = static_cast<size_t> (status);
    return index < statusNames.size() ? statusNames[index] : "status" + std::to_string (index);
}

std::string requestName (uint8_t bRequest)
{
    return bRequest < requestNames.size() ? requestNames[bRequest] : "DFU" + std::to_string (bRequest);
}

bool parseState (const std::string& text, DfuState& out)
{
    int value = 0;
    if (! parseName (stateNames, text, value))
        return false;
    out = static_cast<DfuState> (value);
    return true;
}

bool parseStatus (const std::string& text, DfuStatus& out)
{
    int value = 0;
    if (! parseName (statusNames, text, value))
        return false;
    out = static_cast<DfuStatus> (value);
    return true;
}

} // namespace dfusim
