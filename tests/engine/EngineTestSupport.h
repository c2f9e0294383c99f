#pragma once

#include "STM32USBUpdater.h"

#include "SimBus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// What the engine tests share: a clean simulated bus at instant flash timing,
// a driver that calls the step operations the way the update worker does, and
// a builder for the transcript lines the simulated boot loader records.
namespace enginetest
{
using dfusim::DfuState;
using dfusim::DfuStatus;

class SimBusTest : public ::testing::Test
{
protected:
    dfusim::SimBus& bus = dfusim::SimBus::instance();

    void SetUp() override
    {
        bus.reset();
        bus.setTimeScale (0.0);
    }
    void TearDown() override { bus.reset(); }
};

inline dfusim::DeviceProfile profileWithLayout (const std::string& layout)
{
    auto profile = dfusim::DeviceProfile::defaults();
    profile.altSettings.resize (1);
    profile.altSettings[0] = {};
    profile.altSettings[0].layout = layout;
    return profile;
}

inline dfusim::Fault fault (dfusim::FaultKind kind, dfusim::RequestKind request = dfusim::RequestKind::Any,
                            int occurrence = 1)
{
    dfusim::Fault f;
    f.kind = kind;
    f.request = request;
    f.occurrence = occurrence;
    return f;
}

// ------------------------------------------------------------ the worker's loop

struct Turn
{
    UpdatePhase phase;    // the phase whose step was called
    UpdatePhase returned;
    double progress;      // the progress value right after the call
};

struct UpdateRun
{
    std::vector<Turn> turns;
    UpdatePhase end = UpdatePhase::Initialising;

    std::vector<double> progressIn (UpdatePhase phase) const
    {
        std::vector<double> values;
        for (const Turn& t : turns)
            if (t.phase == phase)
                values.push_back (t.progress);
        return values;
    }
    size_t callsIn (UpdatePhase phase) const { return progressIn (phase).size(); }
    UpdatePhase failedIn() const { return turns.empty() ? UpdatePhase::Searching : turns.back().phase; }
};

inline UpdatePhase phaseAfter (UpdatePhase phase)
{
    return static_cast<UpdatePhase> (static_cast<int> (phase) + 1);
}

// The step operation the worker calls in `phase`; Failed for a phase without one.
inline UpdatePhase callStep (Updater& updater, UpdatePhase phase, double& progress)
{
    if (phase == UpdatePhase::Searching || phase == UpdatePhase::Complete || phase == UpdatePhase::Failed)
        ADD_FAILURE() << "no step for phase " << int (phase);
    return updater.step (phase, progress);
}

// Calls one step per turn from Initialising on, as the worker does after the
// click: progress starts at -1.0 and goes back to 0.0 at every phase advance.
// `onEnter` runs once before the first call of each phase (to inject faults
// at a chosen point). The worker's pauses are left out.
inline UpdateRun runUpdate (Updater& updater,
                            const std::function<void (UpdatePhase)>& onEnter = {},
                            int maxTurns = 2000)
{
    UpdateRun run;
    double progress = -1.0;
    UpdatePhase phase = UpdatePhase::Initialising;
    UpdatePhase entered = UpdatePhase::Searching;
    while (phase != UpdatePhase::Complete && phase != UpdatePhase::Failed && int (run.turns.size()) < maxTurns)
    {
        if (phase != entered && onEnter)
            onEnter (phase);
        entered = phase;

        const UpdatePhase result = callStep (updater, phase, progress);
        run.turns.push_back ({ phase, result, progress });
        if (result == phaseAfter (phase))
            progress = 0.0;
        phase = result;
    }
    run.end = phase;
    return run;
}

// ------------------------------------------------------------ transcripts

inline uint32_t crc32 (const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Data as the transcript shows it: whole up to 16 bytes, else the first 8,
// the count of the rest and the CRC-32 of all.
inline std::string hexData (const uint8_t* data, size_t length)
{
    const size_t shown = length <= 16 ? length : 8;
    std::string out;
    char buffer[48];
    for (size_t i = 0; i < shown; ++i)
    {
        std::snprintf (buffer, sizeof (buffer), i == 0 ? "%02x" : " %02x", data[i]);
        out += buffer;
    }
    if (shown < length)
    {
        std::snprintf (buffer, sizeof (buffer), " ..+%zu crc32=%08x", length - shown, crc32 (data, length));
        out += buffer;
    }
    return out;
}

// The lines a simulated boot loader records for a host that does what the
// calls say, in order. Status replies show poll 0 except in dfuDNBUSY, where
// they show `busyPoll`.
class Expected
{
public:
    explicit Expected (unsigned busyPoll = 0, int interfaceNumber = 0)
        : busyPoll (busyPoll), wIndex ("wIndex=" + std::to_string (interfaceNumber)), interfaceNumber (interfaceNumber)
    {
    }

    std::vector<std::string> lines;

    Expected& line (const std::string& text)
    {
        lines.push_back (text);
        return *this;
    }
    // Opening, then the serial number (string 3; every profile's has 12 characters).
    Expected& open()
    {
        const std::string itf = "interface=" + std::to_string (interfaceNumber);
        return line ("OPEN -> 0")
            .line ("CLAIM " + itf + " -> 0")
            .line ("SET_ALT " + itf + " alt=0 -> 0")
            .line ("GET_DESCRIPTOR type=3 index=0 wIndex=0x0000 len=255 -> 4")
            .line ("GET_DESCRIPTOR type=3 index=3 wIndex=0x0409 len=255 -> 26");
    }
    Expected& status (DfuState state, int statusCode = 0)
    {
        const unsigned poll = state == DfuState::dfuDNBUSY ? busyPoll : 0;
        return line ("GETSTATUS " + wIndex + " len=6 -> 6 [status=" + std::to_string (statusCode) + " poll="
                     + std::to_string (poll) + " state=" + std::to_string (int (state)) + "("
                     + dfusim::stateName (state) + ")]");
    }
    Expected& abort() { return line ("ABORT " + wIndex + " -> 0"); }
    Expected& clearStatus() { return line ("CLRSTATUS " + wIndex + " -> 0"); }
    // The language table, then the layout string (a descriptor carries at most 126 characters).
    Expected& layout (int stringIndex, const std::string& text)
    {
        char languages[96];
        std::snprintf (languages, sizeof (languages), "GET_DESCRIPTOR type=3 index=0 wIndex=0x0000 len=255 -> 4");
        const size_t characters = std::min<size_t> (text.size(), 126);
        return line (languages).line ("GET_DESCRIPTOR type=3 index=" + std::to_string (stringIndex)
                                      + " wIndex=0x0409 len=255 -> " + std::to_string (2 + 2 * characters));
    }
    Expected& dnload (int block, const uint8_t* data, size_t length)
    {
        return line ("DNLOAD wValue=" + std::to_string (block) + " " + wIndex + " len=" + std::to_string (length)
                     + (length > 0 ? " data=" + hexData (data, length) : std::string()) + " -> "
                     + std::to_string (length));
    }
    // A DfuSe command the device carries out: download, busy, done.
    Expected& command (uint8_t code, uint32_t address)
    {
        const uint8_t bytes[5] = { code, uint8_t (address), uint8_t (address >> 8), uint8_t (address >> 16),
                                   uint8_t (address >> 24) };
        return dnload (0, bytes, 5).status (DfuState::dfuDNBUSY).status (DfuState::dfuDNLOAD_IDLE);
    }
    Expected& erase (uint32_t address) { return command (0x41, address); }
    // One block as the engine writes it: pointer, data, status until taken,
    // and the read-back between two aborts.
    Expected& block (uint32_t address, const uint8_t* data, size_t length)
    {
        command (0x21, address).dnload (2, data, length).status (DfuState::dfuDNBUSY).status (DfuState::dfuDNLOAD_IDLE);
        return abort()
            .line ("UPLOAD wValue=2 " + wIndex + " len=" + std::to_string (length) + " -> " + std::to_string (length)
                   + " data=" + hexData (data, length))
            .abort();
    }
    // From open to the memory layout, for a device that starts in dfuIDLE.
    Expected& initialise (int stringIndex, const std::string& layoutText)
    {
        return open().status (DfuState::dfuIDLE).layout (stringIndex, layoutText);
    }

private:
    unsigned busyPoll;
    std::string wIndex;
    int interfaceNumber;
};

// The first download, upload or detach that a transcript shows after the
// device reported an error (dfuERROR, a non-zero bStatus, or a status reply
// too short to read), before a recovery request took effect or a status
// without error came back; empty when there is none. A device in dfuERROR
// takes nothing but status and recovery requests.
inline std::string requestAfterErrorStatus (const std::vector<std::string>& lines)
{
    const auto startsWith = [] (const std::string& line, const char* prefix) { return line.rfind (prefix, 0) == 0; };
    bool inError = false;
    for (const std::string& line : lines)
    {
        if (startsWith (line, "GETSTATUS"))
        {
            if (line.find ("-> LIBUSB_ERROR") != std::string::npos)
                continue; // no reply: nothing learnt about the device
            inError = line.find ("-> 6 [status=0 ") == std::string::npos || line.find ("state=10(") != std::string::npos;
        }
        else if ((startsWith (line, "CLRSTATUS") || startsWith (line, "ABORT")) && line.find ("-> 0") != std::string::npos)
            inError = false;
        else if (inError && (startsWith (line, "DNLOAD") || startsWith (line, "UPLOAD") || startsWith (line, "DETACH")))
            return line;
    }
    return {};
}

// Transcript lines compared one by one, so that a failure names the first
// line that differs instead of dumping two long vectors.
inline void expectTranscript (const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    const size_t common = std::min (actual.size(), expected.size());
    for (size_t i = 0; i < common; ++i)
        if (actual[i] != expected[i])
        {
            ADD_FAILURE() << "transcript differs at line " << i << "\n  actual:   " << actual[i]
                          << "\n  expected: " << expected[i];
            return;
        }
    if (actual.size() != expected.size())
        ADD_FAILURE() << "transcript has " << actual.size() << " lines, expected " << expected.size()
                      << "; first extra line: "
                      << (actual.size() > common ? actual[common] : expected[common]);
}
} // namespace enginetest
