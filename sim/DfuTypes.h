#pragma once

#include <cstdint>
#include <string>

// DFU 1.1 device states and status codes, with the names the standard gives
// them. Shared by the device model, the bus and the tests; no thread concerns.
namespace dfusim
{

enum class DfuState : uint8_t
{
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10
};

enum class DfuStatus : uint8_t
{
    OK = 0,
    errTARGET = 1,
    errFILE = 2,
    errWRITE = 3,
    errERASE = 4,
    errCHECK_ERASED = 5,
    errPROG = 6,
    errVERIFY = 7,
    errADDRESS = 8,
    errNOTDONE = 9,
    errFIRMWARE = 10,
    errVENDOR = 11,
    errUSBR = 12,
    errPOR = 13,
    errUNKNOWN = 14,
    errSTALLEDPKT = 15
};

// DFU class request codes (bRequest).
enum class DfuRequest : uint8_t
{
    DETACH = 0,
    DNLOAD = 1,
    UPLOAD = 2,
    GETSTATUS = 3,
    CLRSTATUS = 4,
    GETSTATE = 5,
    ABORT = 6
};

// "dfuDNBUSY", "appIDLE", ... as DFU 1.1 writes them (with '-' where the
// standard has it: "dfuDNLOAD-IDLE"). Unknown values give "state<N>".
std::string stateName (DfuState state);
// "OK", "errTARGET", ...; unknown values give "status<N>".
std::string statusName (DfuStatus status);
// "DNLOAD", "GETSTATUS", ...; unknown values give "DFU<N>".
std::string requestName (uint8_t bRequest);

// Parses the names above (also with '_' for '-', and plain numbers) for
// scenario files. Returns false for an unknown name.
bool parseState (const std::string& text, DfuState& out);
bool parseStatus (const std::string& text, DfuStatus& out);

} // namespace dfusim
