// What an update costs the host, apart from the device's own flash time: a
// whole update of the shipped image against the simulated boot loader at
// instant flash timing, and the two byte decoders the engine runs most.
// Run with `./dev bench`.

#include "DfuStatusReply.h"
#include "MemoryLayoutParser.h"
#include "STM32USBUpdater.h"

#include "SimBus.h"

#include <benchmark/benchmark.h>

namespace
{
void wholeUpdate (benchmark::State& state, const dfusim::DeviceProfile& profile)
{
    auto& bus = dfusim::SimBus::instance();
    size_t requests = 0;
    for (auto _ : state)
    {
        bus.reset();
        bus.setTimeScale (0.0);
        bus.attach (profile);

        STM32USBUpdater updater;
        updater.findDevice();
        double progress = -1.0;
        auto phase = UpdatePhase::Initialising;
        while (phase != UpdatePhase::Complete && phase != UpdatePhase::Failed)
        {
            const auto next = updater.step (phase, progress);
            if (next != phase)
                progress = 0.0;
            phase = next;
        }
        if (phase != UpdatePhase::Complete)
            state.SkipWithError (updater.message.toRawUTF8());
        requests = bus.transcript().size();
    }
    state.counters["bus_events"] = double (requests);
    state.SetBytesProcessed (int64_t (state.iterations()) * 71868);
    bus.reset();
}

void WholeUpdateDefaultProfile (benchmark::State& state) { wholeUpdate (state, dfusim::DeviceProfile::defaults()); }
void WholeUpdateF4Profile (benchmark::State& state) { wholeUpdate (state, dfusim::DeviceProfile::f4()); }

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
BENCHMARK (WholeUpdateF4Profile)->Unit (benchmark::kMillisecond);
BENCHMARK (ParseF4Layout);
BENCHMARK (DecodeStatusReply);
BENCHMARK_MAIN();
