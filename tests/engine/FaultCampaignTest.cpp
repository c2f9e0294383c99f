// The fault campaign: a whole update of the shipped image run again and again
// with one fault at each request of it, of every kind the simulated boot
// loader has, and then with the device's replies mutated at random. Whatever
// happens, the update ends, reports success only when the flash holds exactly
// the image, reports a failure with one of the program's own texts in the
// phase that met the fault, and never sends a request into a device that has
// reported an error.
//
// CAMPAIGN_SEED=<n> replays one run of the random campaign.

#include "EngineTestSupport.h"

#include "FailureTexts.h"
#include "FirmwarePayload.h"
#include "VirtualClock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

using namespace enginetest;
using dfusim::DeviceProfile;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
// The sanitizer builds, and the builds for another processor that run here
// under its emulator (VELTARO_EMULATED), are several times slower: they run a
// seeded share of each campaign, which the plain build runs whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VELTARO_EMULATED)
constexpr bool slowBuild = true;
#else
constexpr bool slowBuild = false;
#endif

constexpr uint32_t flashStart = 0x08000000;
constexpr int maxCalls = 5000;
constexpr int64_t maxVirtualMs = 10 * 60 * 1000;

bool isKnownFailureText (const juce::String& text)
{
    return std::any_of (std::begin (FailureTexts::all), std::end (FailureTexts::all),
                        [&] (const FailureTexts::Entry& known) { return text == known.text; });
}

bool startsWith (const std::string& line, const char* prefix)
{
    return line.rfind (prefix, 0) == 0;
}

// Lines of the transcript that are control transfers (not open, claim and the like).
bool isControlTransfer (const std::string& line)
{
    return ! (startsWith (line, "OPEN") || startsWith (line, "CLAIM") || startsWith (line, "SET_ALT")
              || startsWith (line, "RELEASE") || startsWith (line, "CLOSE") || startsWith (line, "UNPLUG"));
}

// The profiles under test report a poll time-out of 100 ms whatever the time
// scale, so that a device that stays busy is asked 300 times, not 30000,
// before the 30 s bound; the flash itself is instant.
DeviceProfile campaignProfile (DeviceProfile profile)
{
    profile.pollTimeoutMs = 100;
    profile.scalePollTimeout = false;
    return profile;
}

// One update, driven the way the worker drives it, and what it left behind.
struct Outcome
{
    UpdatePhase end = UpdatePhase::Initialising;
    UpdatePhase lastPhase = UpdatePhase::Searching; // the phase of the last call
    juce::String message;
    int calls = 0;
    int64_t virtualMs = 0;
    int longestWaitMs = 0;
    bool flashHoldsImage = false;
    std::vector<std::string> transcript;
    std::vector<UpdatePhase> requestPhases; // the phase of each control transfer
    size_t erases = 0;
};

Outcome runOnce (dfusim::SimBus& bus, const DeviceProfile& profile, const std::function<void (dfusim::DeviceId)>& setUp)
{
    bus.reset();
    bus.setTimeScale (0.0);
    const auto id = bus.attach (profile);
    if (setUp)
        setUp (id);

    Outcome o;
    {
        STM32USBUpdater updater;
        VirtualClock clock;
        updater.clock = &clock;
        // A transfer that times out does so at once, instead of after 10 s.
        updater.transferTimeout = 1;
        if (updater.findDevice() != 1)
        {
            o.end = UpdatePhase::Searching;
            return o;
        }
        double progress = -1.0;
        UpdatePhase phase = UpdatePhase::Initialising;
        size_t seen = 0;
        while (phase != UpdatePhase::Complete && phase != UpdatePhase::Failed && o.calls < maxCalls
               && clock.now < maxVirtualMs)
        {
            const UpdatePhase result = callStep (updater, phase, progress);
            ++o.calls;
            o.lastPhase = phase;
            const auto lines = bus.transcript (id);
            for (; seen < lines.size(); ++seen)
                if (isControlTransfer (lines[seen]))
                    o.requestPhases.push_back (phase);
            if (result == phaseAfter (phase))
                progress = 0.0;
            // The worker's own pause between two calls.
            clock.sleepMs (updater.pollIntervalMs);
            phase = result;
        }
        o.end = phase;
        o.message = updater.message;
        o.virtualMs = clock.now;
        o.longestWaitMs = clock.longest;
        o.transcript = bus.transcript (id);
    }
    const auto flash = bus.readMemory (id, flashStart, 71868);
    o.flashHoldsImage = flash.size() == 71868 && std::equal (flash.begin(), flash.end(), firmwareImage);
    o.erases = size_t (std::count_if (o.transcript.begin(), o.transcript.end(), [] (const std::string& l) {
        return startsWith (l, "DNLOAD wValue=0 ") && l.find (" data=41 ") != std::string::npos;
    }));
    return o;
}

// Tallies outcomes for the summary line.
struct Tally
{
    int runs = 0;
    int faults = 0;
    int falseSuccesses = 0;
    int hangs = 0;
    std::map<std::string, int> outcomes;

    void add (const Outcome& o, bool injected)
    {
        ++runs;
        faults += injected ? 1 : 0;
        const bool ended = o.end == UpdatePhase::Complete || o.end == UpdatePhase::Failed;
        hangs += ended ? 0 : 1;
        falseSuccesses += o.end == UpdatePhase::Complete && ! o.flashHoldsImage ? 1 : 0;
        ++outcomes[o.end == UpdatePhase::Complete ? "Complete" : ended ? o.message.toStdString() : "hang"];
    }
    std::string summary() const
    {
        std::ostringstream s;
        s << runs << " runs, " << faults << " faults injected, false successes " << falseSuccesses << ", hangs "
          << hangs << "; outcomes:";
        for (const auto& [text, count] : outcomes)
            s << " [" << text << "] " << count << ";";
        return s.str();
    }
};

// What every run must show, whatever was done to the device.
void checkInvariants (const Outcome& o, const std::string& label)
{
    EXPECT_TRUE (o.end == UpdatePhase::Complete || o.end == UpdatePhase::Failed)
        << label << ": the update did not end within " << maxCalls << " calls and " << maxVirtualMs
        << " ms (calls " << o.calls << ", " << o.virtualMs << " ms)";
    if (o.end == UpdatePhase::Complete)
    {
        EXPECT_TRUE (o.flashHoldsImage) << label << ": a false success, the flash does not hold the image";
    }
    if (o.end == UpdatePhase::Failed)
    {
        EXPECT_TRUE (isKnownFailureText (o.message)) << label << ": unknown failure text '" << o.message << "'";
    }
    EXPECT_LE (o.longestWaitMs, 30000) << label << ": a single wait longer than the busy bound";
    const std::string after = requestAfterErrorStatus (o.transcript);
    if (! after.empty())
    {
        const auto at = std::find (o.transcript.begin(), o.transcript.end(), after);
        std::string context;
        for (auto line = at - std::min<ptrdiff_t> (8, at - o.transcript.begin()); line <= at; ++line)
            context += "\n    " + *line;
        ADD_FAILURE() << label << ": a request was sent into a device that reported an error:" << context;
    }
}

// ------------------------------------------------------------ the faults

struct Injection
{
    const char* kind;
    // Which requests it applies to; the fault is made for the Nth such request.
    std::function<bool (const std::string&)> appliesTo;
    std::function<dfusim::Fault (int occurrence)> make;
    // True when the engine must ride it out at this request of the update.
    std::function<bool (const std::string& request, bool inStatusPoll)> tolerated;
};

dfusim::Fault makeFault (FaultKind kind, RequestKind request, int occurrence, int error = LIBUSB_ERROR_PIPE)
{
    auto f = fault (kind, request, occurrence);
    f.error = error;
    return f;
}

bool anyRequest (const std::string&)
{
    return true;
}
bool isStatusRequest (const std::string& line)
{
    return startsWith (line, "GETSTATUS");
}
bool isDownload (const std::string& line)
{
    return startsWith (line, "DNLOAD") && line.find (" len=0") == std::string::npos;
}

std::vector<Injection> injections()
{
    const auto never = [] (const std::string&, bool) { return false; };
    // A stalled status request while a command or block is in progress is
    // asked again: the L4 boot loader does it during every erase.
    const auto stalledPollStatus = [] (const std::string& request, bool inPoll) { return isStatusRequest (request) && inPoll; };
    std::vector<Injection> list = {
        { "stall", anyRequest, [] (int n) { return makeFault (FaultKind::RequestFails, RequestKind::Any, n); }, stalledPollStatus },
        { "unplug", anyRequest, [] (int n) { return makeFault (FaultKind::Unplug, RequestKind::Any, n); }, never },
        { "time-out", anyRequest,
          [] (int n) { return makeFault (FaultKind::RequestFails, RequestKind::Any, n, LIBUSB_ERROR_TIMEOUT); }, never },
        { "error status", isDownload,
          [] (int n) {
              auto f = makeFault (FaultKind::ErrorStatus, RequestKind::Dnload, n);
              f.status = dfusim::DfuStatus::errTARGET;
              return f;
          },
          never },
        { "stays busy", isDownload, [] (int n) { return makeFault (FaultKind::StaysBusy, RequestKind::Dnload, n); }, never },
        { "wedge", anyRequest,
          [] (int n) {
              auto f = makeFault (FaultKind::Wedge, RequestKind::Any, n);
              f.status = dfusim::DfuStatus::errUNKNOWN;
              return f;
          },
          never },
        { "status stall x3", isStatusRequest,
          [] (int n) {
              auto f = makeFault (FaultKind::RequestFails, RequestKind::GetStatus, n);
              f.repeat = 3;
              return f;
          },
          stalledPollStatus },
    };
    for (int length = 0; length <= 5; ++length)
        list.push_back ({ length == 0 ? "short status 0" : length == 1 ? "short status 1" : length == 2 ? "short status 2"
                          : length == 3 ? "short status 3" : length == 4 ? "short status 4" : "short status 5",
                          isStatusRequest,
                          [length] (int n) {
                              auto f = makeFault (FaultKind::ShortStatus, RequestKind::GetStatus, n);
                              f.length = length;
                              return f;
                          },
                          never });
    return list;
}

void runCampaign (dfusim::SimBus& bus, const char* name, const DeviceProfile& profile, Tally& tally, bool mustFit)
{
    const Outcome baseline = runOnce (bus, profile, {});
    tally.add (baseline, false);
    if (mustFit)
    {
        ASSERT_EQ (baseline.end, UpdatePhase::Complete) << name << ": " << baseline.message;
        ASSERT_TRUE (baseline.flashHoldsImage);
    }
    std::vector<std::string> requests;
    for (const std::string& line : baseline.transcript)
        if (isControlTransfer (line))
            requests.push_back (line);
    ASSERT_EQ (requests.size(), baseline.requestPhases.size());

    // A status request is part of a poll when a download came before it with
    // only status requests in between.
    std::vector<bool> inPoll (requests.size(), false);
    for (size_t k = 1; k < requests.size(); ++k)
        inPoll[k] = isStatusRequest (requests[k]) && (isDownload (requests[k - 1]) || (inPoll[k - 1]));

    const size_t stride = slowBuild ? 5 : 1;
    const size_t offset = slowBuild ? size_t (std::random_device {}()) % stride : 0;
    if (slowBuild)
        std::printf ("[campaign] %s: every %zu-th request from %zu\n", name, stride, offset);

    for (const Injection& injection : injections())
    {
        int occurrence = 0;
        for (size_t k = 0; k < requests.size(); ++k)
        {
            if (! injection.appliesTo (requests[k]))
                continue;
            ++occurrence;
            if (k % stride != offset)
                continue;
            const dfusim::Fault f = injection.make (occurrence);
            const Outcome o = runOnce (bus, profile, [&] (dfusim::DeviceId id) { bus.inject (id, f); });
            tally.add (o, true);

            std::ostringstream label;
            label << name << ", " << injection.kind << " at request " << (k + 1) << " (" << requests[k] << ")";
            checkInvariants (o, label.str());
            if (injection.tolerated (requests[k], inPoll[k]))
            {
                EXPECT_EQ (o.end, UpdatePhase::Complete) << label.str() << ": tolerated by design, yet " << o.message;
            }
            if (o.end == UpdatePhase::Failed)
            {
                // The phase that met the fault, or else the first one after it that spoke to the device.
                const UpdatePhase faultPhase = baseline.requestPhases[k];
                const auto next = std::find_if (o.requestPhases.begin(), o.requestPhases.end(),
                                                [&] (UpdatePhase p) { return int (p) > int (faultPhase); });
                EXPECT_TRUE (o.lastPhase == faultPhase || (next != o.requestPhases.end() && o.lastPhase == *next))
                    << label.str() << ": failed in phase " << int (o.lastPhase) << ", the fault came in phase "
                    << int (faultPhase);
            }
            if (! mustFit)
            {
                EXPECT_EQ (o.erases, 0u) << label.str() << ": erased although the image cannot fit";
            }
            if (::testing::Test::HasFailure())
                return; // one fault's report is enough to go on
        }
    }
}
} // namespace

class FaultCampaign : public SimBusTest
{
};

TEST_F (FaultCampaign, NoFaultAtAnyRequestGivesAFalseSuccessAHangOrAnUnknownText)
{
    const auto started = std::chrono::steady_clock::now();
    Tally tally;
    runCampaign (bus, "default", campaignProfile (DeviceProfile::defaults()), tally, true);
    runCampaign (bus, "F4", campaignProfile (DeviceProfile::f4()), tally, true);
    runCampaign (bus, "too small", campaignProfile (profileWithLayout ("@Internal Flash  /0x08000000/35*02Kg")), tally, false);
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

    std::printf ("[campaign] faults at every request: %s wall time %.1f s\n", tally.summary().c_str(), seconds);
    EXPECT_EQ (tally.falseSuccesses, 0);
    EXPECT_EQ (tally.hangs, 0);
}

// ------------------------------------------------------------ random replies

namespace
{
// Mutates the device's replies at random: status bytes, states, poll
// time-outs, short replies and stalls, short and altered read-backs, refused
// downloads. About one reply in `oneIn` is touched.
class ReplyMutator
{
public:
    ReplyMutator (uint32_t seed, int oneIn) : random (seed), oneIn (oneIn) {}

    void operator() (dfusim::SimBus::ControlReply& r)
    {
        if (r.result < 0 || pick (oneIn) != 0)
            return;
        const bool isClass = (r.bmRequestType & 0x60) == 0x20;
        if (! isClass)
            return; // descriptors are read before the update proper
        switch (r.bRequest)
        {
            case 3: // GETSTATUS
                switch (pick (7))
                {
                    case 0: r.data[0] = uint8_t (pick (16)); break;                       // bStatus
                    case 1: r.data[4] = uint8_t (pick (12)); break;                       // bState
                    case 2: r.data[4] = uint8_t (pick (256)); break;                      // any state byte
                    case 3:                                                               // bwPollTimeout
                    {
                        const uint32_t poll = pick (2) == 0 ? pick (2000) : pick (0x1000000);
                        r.data[1] = uint8_t (poll), r.data[2] = uint8_t (poll >> 8), r.data[3] = uint8_t (poll >> 16);
                        break;
                    }
                    case 4: r.result = int (pick (6)); break;                             // short reply
                    case 5: r.result = LIBUSB_ERROR_PIPE; break;                          // stalled
                    default: r.data[0] = uint8_t (pick (256)), r.data[4] = uint8_t (pick (256)); break;
                }
                break;
            case 2: // UPLOAD
                if (r.result > 0 && pick (2) == 0)
                    r.data[pick (uint32_t (r.result))] ^= uint8_t (1 + pick (255));
                else
                    r.result = pick (2) == 0 ? int (pick (uint32_t (r.result) + 1)) : LIBUSB_ERROR_PIPE;
                break;
            case 1: // DNLOAD
            case 4: // CLRSTATUS
            case 6: // ABORT
                r.result = pick (2) == 0 ? LIBUSB_ERROR_PIPE : LIBUSB_ERROR_IO;
                break;
            default: break;
        }
    }

private:
    uint32_t pick (uint32_t below) { return std::uniform_int_distribution<uint32_t> (0, below - 1) (random); }

    std::mt19937 random;
    int oneIn;
};
} // namespace

TEST_F (FaultCampaign, RepliesMutatedAtRandomNeverGiveAFalseSuccessAHangOrAnUnknownText)
{
    const int runs = slowBuild ? 300 : 2000;
    uint32_t firstSeed = uint32_t (std::chrono::steady_clock::now().time_since_epoch().count());
    int count = runs;
    if (const char* replay = std::getenv ("CAMPAIGN_SEED"))
    {
        firstSeed = uint32_t (std::strtoul (replay, nullptr, 10));
        count = 1;
    }
    std::printf ("[campaign] random replies: seeds %u to %u\n", firstSeed, firstSeed + uint32_t (count) - 1);

    const auto started = std::chrono::steady_clock::now();
    Tally tally;
    const DeviceProfile profiles[] = { campaignProfile (DeviceProfile::defaults()), campaignProfile (DeviceProfile::f4()) };
    for (int i = 0; i < count; ++i)
    {
        const uint32_t seed = firstSeed + uint32_t (i);
        // Rarely enough that many updates get far, often enough that most meet something.
        ReplyMutator mutator (seed, 150 + int (seed % 300));
        const Outcome o = runOnce (bus, profiles[seed % 2], [&] (dfusim::DeviceId) {
            bus.setReplyFilter ([&mutator] (dfusim::SimBus::ControlReply& r) { mutator (r); });
        });
        tally.add (o, true);
        checkInvariants (o, "seed " + std::to_string (seed) + " (replay with CAMPAIGN_SEED=" + std::to_string (seed) + ")");
        if (::testing::Test::HasFailure())
            break;
    }
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    std::printf ("[campaign] random replies: %s wall time %.1f s\n", tally.summary().c_str(), seconds);
    EXPECT_EQ (tally.falseSuccesses, 0);
    EXPECT_EQ (tally.hangs, 0);
}
