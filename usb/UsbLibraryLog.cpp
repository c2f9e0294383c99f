#include "UsbLibraryLog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace
{
// Constant-initialised and trivially destroyed, so a line libusb logs while
// the program ends still finds somewhere to go.
struct Kept
{
    std::mutex mutex;
    std::atomic<bool> waiting { false };
    std::array<std::array<char, UsbLibraryLog::longestLine>, UsbLibraryLog::capacity> lines {};
    size_t first = 0;   // the oldest line kept
    size_t count = 0;
    size_t dropped = 0; // before the oldest line kept
};

Kept kept;

void forgetLocked()
{
    kept.first = kept.count = kept.dropped = 0;
    kept.waiting.store (false, std::memory_order_relaxed);
}
} // namespace

void UsbLibraryLog::install()
{
    discard();
    libusb_set_log_cb (nullptr, &UsbLibraryLog::keep, LIBUSB_LOG_CB_GLOBAL);
}

void UsbLibraryLog::discard()
{
    std::lock_guard<std::mutex> lock (kept.mutex);
    forgetLocked();
}

void LIBUSB_CALL UsbLibraryLog::keep (libusb_context*, enum libusb_log_level, const char* line)
{
    if (line == nullptr)
        return;
    // libusb ends each line with a line end; the log puts its own.
    size_t length = std::strlen (line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        --length;
    length = std::min (length, longestLine - 1);

    std::lock_guard<std::mutex> lock (kept.mutex);
    if (kept.count == capacity)
    {
        kept.first = (kept.first + 1) % capacity;
        --kept.count;
        ++kept.dropped;
    }
    auto& slot = kept.lines[(kept.first + kept.count) % capacity];
    std::memcpy (slot.data(), line, length);
    slot[length] = '\0';
    ++kept.count;
    kept.waiting.store (true, std::memory_order_release);
}

size_t UsbLibraryLog::takeAll (std::vector<std::string>& lines)
{
    if (! kept.waiting.load (std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> lock (kept.mutex);
    for (size_t i = 0; i < kept.count; ++i)
        lines.emplace_back (kept.lines[(kept.first + i) % capacity].data());
    const size_t dropped = kept.dropped;
    forgetLocked();
    return dropped;
}
