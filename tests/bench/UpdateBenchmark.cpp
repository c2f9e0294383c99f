// What an update costs the host, apart from the device's own flash time: a
// whole update of the shipped image against the simulated boot loader at
// instant flash timing, without and with the log of the update (recorded in
// memory and handed to the log's writer at every phase change and at the end,
// then waited for, as the worker does), and the two byte decoders the engine runs most.
// Run with `./dev bench`.

#include "DfuStatusReply.h"
#include "MemoryLayoutParser.h"
#include "STM32USBUpdater.h"
#include "UpdateLog.h"
#include "UpdateLogFile.h"
#include "UpdateLogWriter.h"

#include "SimBus.h"

#include <benchmark/benchmark.h>

namespace
{
void wholeUpdate (benchmark::State& state, const dfusim::DeviceProfile& profile, bool withLog)
{
    auto& bus = dfusim::SimBus::instance();
    const juce::File logFolder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                     .getChildFile ("veltaro-bench-log-" + juce::String (juce::Time::currentTimeMillis()));
    UpdateLogWriter logWriter { UpdateLogFile (logFolder) };
    size_t requests = 0;
    size_t logBytes = 0;
    for (auto _ : state)
    {
        bus.reset();
        bus.setTimeScale (0.0);
        bus.attach (profile);

        STM32USBUpdater updater;
        UpdateLog log;
        updater.findDevice();
        if (withLog)
        {
            log.start ("2.0.3");
            log.phaseChanged (UpdatePhase::Initialising);
            updater.requestObserver = &log;
            logWriter.submit (log.render());
        }
        double progress = -1.0;
        auto phase = UpdatePhase::Initialising;
        while (phase != UpdatePhase::Complete && phase != UpdatePhase::Failed)
        {
            const auto next = updater.step (phase, progress);
            if (next != phase)
            {
                progress = 0.0;
                if (withLog && next != UpdatePhase::Failed)
                {
                    log.phaseChanged (next);
                    logWriter.submit (log.render());
                }
            }
            phase = next;
        }
        if (withLog)
        {
            log.finished (phase == UpdatePhase::Complete ? "Update Complete" : "Update Failed", updater.message, phase);
            const std::string text = log.render();
            logBytes = text.size();
            logWriter.submit (text);
            logWriter.waitUntilWritten (UpdateLogWriter::finalWaitMs);
        }
        if (phase != UpdatePhase::Complete)
            state.SkipWithError (updater.message.toRawUTF8());
        requests = bus.transcript().size();
    }
    state.counters["bus_events"] = double (requests);
    if (withLog)
        state.counters["log_bytes"] = double (logBytes);
    state.SetBytesProcessed (int64_t (state.iterations()) * 71868);
    bus.reset();
    logFolder.deleteRecursively();
}

void WholeUpdateDefaultProfile (benchmark::State& state) { wholeUpdate (state, dfusim::DeviceProfile::defaults(), false); }
void WholeUpdateDefaultProfileWithLog (benchmark::State& state) { wholeUpdate (state, dfusim::DeviceProfile::defaults(), true); }
void WholeUpdateF4Profile (benchmark::State& state) { wholeUpdate (state, dfusim::DeviceProfile::f4(), false); }
void WholeUpdateF4ProfileWithLog (benchmark::State& state) { wholeUpdate (state, dfusim::DeviceProfile::f4(), true); }

// One write of the log file as the worker makes it at a phase change: a log
// of the given size replacing the last one.
void WriteUpdateLog (benchmark::State& state)
{
    const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getChildFile ("veltaro-bench-write-" + juce::String (juce::Time::currentTimeMillis()));
    const UpdateLogFile logFile (folder);
    const std::string text (size_t (state.range (0)), 'x');
    for (auto _ : state)
        if (! logFile.write (text).written)
            state.SkipWithError ("the log could not be written");
    state.SetBytesProcessed (int64_t (state.iterations()) * state.range (0));
    folder.deleteRecursively();
}

void ParseF4Layout (benchmark::State& state)
{
    for (auto _ : state)
    {
        std::vector<Sector> sectors;
        benchmark::DoNotOptimize (MemoryLayoutParser::parse ("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", sectors));
        benchmark::DoNotOptimize (sectors.data());
    }
}

void DecodeStatusReply (benchmark::State& state)
{
    const unsigned char reply[] = { 0x00, 0x64, 0x00, 0x00, 0x05, 0x00 };
    for (auto _ : state)
        benchmark::DoNotOptimize (DfuStatusReply::decode (reply, 6));
}
} // namespace

BENCHMARK (WholeUpdateDefaultProfile)->Unit (benchmark::kMillisecond);
BENCHMARK (WholeUpdateDefaultProfileWithLog)->Unit (benchmark::kMillisecond);
BENCHMARK (WholeUpdateF4Profile)->Unit (benchmark::kMillisecond);
BENCHMARK (WholeUpdateF4ProfileWithLog)->Unit (benchmark::kMillisecond);
BENCHMARK (WriteUpdateLog)->Arg (32 * 1024)->Arg (256 * 1024)->Unit (benchmark::kMicrosecond);
BENCHMARK (ParseF4Layout);
BENCHMARK (DecodeStatusReply);
BENCHMARK_MAIN();
