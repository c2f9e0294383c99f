#pragma once

#include <libusb.h>

#include <cstddef>
#include <string>
#include <vector>

// libusb's own log lines (it reports errors only, the level the updater sets),
// taken from libusb instead of standard error and kept, bounded, until the
// update's log takes them: a refused open would otherwise put libusb's two
// lines on the owner's terminal before "Update Failed". Lines logged while
// searching wait here for the log of the update that follows; of more than
// `capacity` lines the oldest are dropped and counted.
// Thread: libusb may log on any thread, so `keep` (libusb's callback) and
// `takeAll` share one mutex, held only to copy at most `capacity` short lines.
// The update's path takes it only when a line is waiting (an atomic flag says
// so), which it almost never is: a step with nothing from libusb takes no lock.
class UsbLibraryLog
{
public:
    static constexpr size_t capacity = 16;
    static constexpr size_t longestLine = 240;

    // Makes libusb hand every line of the process to `keep` (a global log
    // callback: libusb then writes none on standard error) and forgets what an
    // earlier context left. Called before libusb_init.
    static void install();
    // Forgets what is kept, when the context that logged it has gone.
    static void discard();

    // libusb's log callback.
    static void LIBUSB_CALL keep (libusb_context* context, enum libusb_log_level level, const char* line);

    // Moves the lines kept so far into `lines` (oldest first, without their
    // line ends) and returns how many were dropped before them.
    static size_t takeAll (std::vector<std::string>& lines);
};
