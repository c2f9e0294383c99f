#pragma once

#include "EngineClock.h"
#include "RequestObserver.h"
#include "UpdatePhase.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

// The record of one update for support: a header (versions, system, the
// instrument and its layout) and one time-stamped line per phase change,
// request and outcome, kept in memory and rendered as text. It never grows
// past its limit: once the lines would, it keeps the first half, counts what
// it drops and keeps the most recent lines, so a device that keeps the update
// asking for ever costs neither memory nor disk. libusb's own lines
// (UsbLibraryLog) come in before each line of its own, those of the search
// first, at the start.
// Thread: the update worker only; no locks of its own (UsbLibraryLog's is
// taken only when libusb has logged a line).
class UpdateLog : public RequestObserver
{
public:
    static constexpr size_t defaultLimitBytes = 256 * 1024;

    explicit UpdateLog (size_t limitBytes = defaultLimitBytes, EngineClock& clock = EngineClock::real());

    // Forgets what was recorded and begins a new log: time stamps count from
    // here, and the header takes the versions, the system and the wall-clock time.
    void start (const juce::String& programVersion, juce::Time wallClock = juce::Time::getCurrentTime());
    bool isStarted() const { return started; }

    void phaseChanged (UpdatePhase phase);
    // The end of the update: the final dialog's title, the updater's text,
    // and the phase whose step gave the result.
    void finished (const juce::String& title, const juce::String& message, UpdatePhase lastPhase);
    bool isFinished() const { return finishedAlready; }
    // A line of the worker's own.
    void note (const std::string& text);

    void deviceOpened (const DeviceIdentity& device, int result) override;
    void requestDone (uint8_t request, uint16_t value, uint16_t length, const unsigned char* data,
                      int result) override;
    void statusRead (int result, int32_t status, int32_t pollTimeout, int32_t state) override;
    void layoutRead (const char* text, int result) override;

    // The whole log as text, at most the limit's bytes long.
    std::string render() const;
    // Lines dropped from the middle so far.
    size_t linesLeftOut() const { return leftOut; }

    static const char* phaseName (UpdatePhase phase);
    static const char* stateName (int32_t state);
    static const char* statusName (int32_t status);

private:
    void setField (const char* key, std::string value);
    void add (const char* format, ...) __attribute__ ((format (printf, 2, 3)));
    void addLine (std::string line);
    void keepLine (std::string line);
    // Moves libusb's lines that are waiting into the log, each after `prefix`.
    void takeLibraryLines (const char* prefix);

    size_t limit;
    size_t headLimit;
    size_t tailLimit;
    EngineClock& clock;
    int64_t startMs = 0;
    bool started = false;
    bool finishedAlready = false;

    std::vector<std::pair<std::string, std::string>> header;
    std::vector<std::string> head;
    size_t headBytes = 0;
    bool headFull = false;
    std::deque<std::string> tail;
    size_t tailBytes = 0;
    size_t leftOut = 0;
};
