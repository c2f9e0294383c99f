#pragma once

#include "RequestObserver.h"
#include "Sector.h"
#include "UpdatePhase.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

// The abstract face of the update engine. The worker thread drives a whole
// update through it, one small step per call, without knowing the device or
// the transport. All operations run on the worker thread, one at a time; the
// engine takes no locks and owns no thread.
class Updater
{
public:
    Updater();
    virtual ~Updater() = default;

    // True while findDevice holds a selected instrument.
    virtual bool isDeviceFound() = 0;
    // Searches the bus once: 1 when the selection changed, 0 when nothing
    // changed, -1 when more than one instrument is attached.
    virtual int findDevice() = 0;

    virtual UpdatePhase stepInitialise (double& progress) = 0;
    virtual UpdatePhase stepErase (double& progress) = 0;
    virtual UpdatePhase stepProgram (double& progress) = 0;
    virtual UpdatePhase stepTidyUp (double& progress) = 0;

    // Calls the step operation of `phase` (Initialising to TidyingUp) and
    // returns the phase it hands on; Failed, with nothing called, for a phase
    // without a step. The one place where a phase picks its step.
    UpdatePhase step (UpdatePhase phase, double& progress);

    // Reads the memory layout and appends the writable groups to sectors:
    // 0 on success, -1 on failure.
    virtual int readMemoryLayout() = 0;

    std::vector<Sector> sectors;
    int32_t pollIntervalMs = 50;
    const unsigned char* imageData;
    uint32_t imageSize;
    uint32_t position = 0;
    juce::String message;

    // Empty while the USB library works; otherwise a short, plain text saying
    // that USB could not be started, for the panel to show instead of searching.
    juce::String usbStartError;

    // Told of every request the update sends, when set (the worker's log of
    // the update). Optional; the update does the same without it.
    RequestObserver* requestObserver = nullptr;

    // The front-end's stop request (the user closed the window, pressed
    // Ctrl+C), asked on the worker between slices of at most stopSliceMs of
    // every wait a step makes, so that a boot loader that stays busy cannot
    // keep the user waiting. Empty: the waits are whole, as without a user.
    std::function<bool()> stopRequested;
    static constexpr int stopSliceMs = 100;
    // Set by a step that ended because stopRequested said so: it sent nothing
    // more and returned Failed, but nothing failed and message is left as it
    // was; the update ends as interrupted, not as failed.
    bool stopped = false;

    // The text a completed update reports.
    static juce::String successText();
};
