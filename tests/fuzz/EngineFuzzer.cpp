// libFuzzer target: a whole update by STM32USBUpdater against a boot loader
// whose every answer comes from the input (FuzzedBootLoader behind the libusb
// stand-in FuzzedLibusb), on a virtual clock, driven the way the update
// worker drives it: findDevice until an instrument is selected, then one
// step per turn with the worker's pause between turns.
//
// Crashes besides the sanitizers':
// - a hang: more step calls than the image and the sectors can need, or a
//   step that takes longer on the virtual clock than any bounded wait allows;
// - a false success: Complete while the device's flash does not hold the image;
// - a false failure: no Complete from a device that answered every request
//   faithfully and whose flash holds the image (FuzzedBootLoader::soundFor);
// - a Failed without one of the program's failure texts, a wait of negative length, a request
//   that would make the boot loader leave DFU mode, and any libusb object
//   the updater did not give back by the time it is destroyed.

#include "FailureTexts.h"
#include "FirmwarePayload.h"
#include "FuzzedBootLoader.h"
#include "FuzzedLibusb.h"
#include "STM32USBUpdater.h"
#include "VirtualClock.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
[[noreturn]] void crash (const char* what, const juce::String& detail = {})
{
    std::fprintf (stderr, "engine fuzzer: %s %s\n", what, detail.toRawUTF8());
    std::abort();
}

// Step calls a correct engine may need: the sub-steps of initialising (with a
// few recoveries), one erase and one block per smallest sector, the tidy-up.
long stepBound (const STM32USBUpdater& updater)
{
    uint32_t smallest = STM32USBUpdater::maxBlockLength;
    for (const Sector& s : updater.sectors)
        if (s.size != 0)
            smallest = std::min (smallest, s.size);
    if (updater.transferSize != 0)
        smallest = std::min<uint32_t> (smallest, updater.transferSize);
    return 5000 + 2 * long (updater.imageSize / smallest + 2);
}

void runUpdate (STM32USBUpdater& updater, FuzzedBootLoader& device, VirtualClock& clock)
{
    // The worker's search: about every 50 ms until an instrument is selected.
    for (int turn = 0; turn < 6 && ! updater.isDeviceFound(); ++turn)
    {
        updater.findDevice();
        clock.now += 50;
    }
    if (! updater.isDeviceFound())
        return;

    const int64_t stepTimeLimitMs = 2 * int64_t (updater.busyLimitMs)
                                  + 12 * int64_t (updater.transferTimeout == 0 ? 5000 : updater.transferTimeout);
    long steps = 0, bound = 5000;
    double progress = -1.0;
    UpdatePhase phase = UpdatePhase::Initialising;
    while (phase != UpdatePhase::Complete && phase != UpdatePhase::Failed)
    {
        if (++steps > bound)
            crash ("hang: the step loop did not end");
        const int64_t before = clock.nowMs();
        const UpdatePhase next = updater.step (phase, progress);
        if (clock.nowMs() - before > stepTimeLimitMs)
            crash ("hang: one step took too long on the clock", juce::String (clock.nowMs() - before) + " ms");
        if (std::isnan (progress) || progress < -1.0 || progress > 1.2)
            crash ("progress out of range", juce::String (progress));

        if (phase == UpdatePhase::Initialising && next == UpdatePhase::Erasing)
        {
            bound = std::max (bound, stepBound (updater));
            // Tiny sectors make long but correct runs; they teach nothing more.
            if (bound > 40000)
                return;
        }
        if (next != phase && next != UpdatePhase::Failed && next != UpdatePhase::Complete
            && int (next) != int (phase) + 1)
            crash ("a phase was skipped or went back");
        if (next != phase)
            progress = 0.0;
        phase = next;
        clock.now += updater.pollIntervalMs;
    }

    uint32_t base = 0;
    const bool sound = device.soundFor (updater.imageSize, updater.transferTimeout, updater.busyLimitMs, base);
    if (std::getenv ("VELTARO_FUZZ_VERBOSE") != nullptr)
        std::fprintf (stderr, "layout '%s' (%s), image %u bytes, transfer %u/%u: %s after %ld steps, %lld ms%s%s: %s\n",
                      device.layoutText.c_str(), device.structured ? "built" : "raw", unsigned (updater.imageSize),
                      unsigned (device.reportedTransferSize), unsigned (device.transferLimit),
                      phase == UpdatePhase::Complete ? "Complete" : "Failed", steps, (long long) clock.nowMs(),
                      sound ? ", sound" : "", device.perturbed ? ", perturbed" : "", updater.message.toRawUTF8());
    if (phase == UpdatePhase::Failed)
    {
        if (std::none_of (std::begin (FailureTexts::all), std::end (FailureTexts::all),
                          [&] (const FailureTexts::Entry& e) { return updater.message == e.text; }))
            crash ("Failed without one of the program's failure texts:", updater.message);
        if (sound && ! device.perturbed)
            crash ("false failure: a faithful device that can hold the image, and the update failed with",
                   updater.message);
        return;
    }

    // Complete: the flash from the address the image runs from holds it.
    if (! sound)
    {
        if (updater.sectors.empty())
            crash ("Complete without a writable sector");
        base = updater.sectors.front().address;
        if (base != firmwareImageAddress)
            crash ("false success: Complete, and the image was written away from where it runs, at", juce::String::toHexString (base));
    }
    for (uint32_t i = 0; i < updater.imageSize; ++i)
        if (device.flashAt (base + i) != updater.imageData[i])
            crash ("false success: Complete, and the flash differs from the image at offset", juce::String (i));
}

// The worker never waits less than nothing, nor should the engine.
class CheckedClock : public VirtualClock
{
public:
    void sleepMs (int milliseconds) override
    {
        if (milliseconds < 0)
            crash ("a wait of negative length");
        VirtualClock::sleepMs (milliseconds);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider input (data, size);

    // An image of the shipped one's first bytes keeps most runs short; the
    // whole image now and then.
    const uint8_t imageChoice = input.ConsumeIntegral<uint8_t>();
    const uint32_t imageSize = imageChoice == 0   ? 5000
                             : imageChoice == 1 ? firmwareImageSize
                                                : 1 + input.ConsumeIntegralInRange<uint32_t> (0, 8191);

    CheckedClock clock;
    FuzzedBootLoader device (input, clock);
    FuzzedLibusb::device = &device;
    {
        STM32USBUpdater updater;
        updater.clock = &clock;
        updater.imageSize = imageSize;
        runUpdate (updater, device, clock);
    }
    FuzzedLibusb::device = nullptr;
    if (FuzzedLibusb::liveObjects() != 0)
        crash ("the updater did not give back every libusb object it took");
    return 0;
}
