#pragma once

#include "SimBus.h"

#include <umockdev.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dfusim
{
class UsbfsNode;

// Presents the simulated bus to an unmodified libusb as real devices: each
// attached boot loader appears in a umockdev testbed's sysfs with its
// descriptors, gets a /dev/bus/usb node that answers usbfs ioctls
// (UsbfsNode), and arrives and leaves with udev events. Runs one command as
// its client inside the testbed and returns that command's exit status.
// Thread: run() on the main thread, which owns the testbed and a GLib main
// loop; device nodes report activity to it from their own threads.
class UsbfsServer
{
public:
    struct Options
    {
        std::string scenario, trace, out; // empty: DFUSIM_SCENARIO, DFUSIM_TRACE, DFUSIM_OUT
        unsigned nodeMode = 0666;         // 0644: only root may use the devices
        long nodeGroup = -1;              // >= 0: the nodes belong to root and this group
        std::vector<std::string> command;
    };

    // The client's exit status (128 + signal when a signal ended it), or 70
    // when the server could not start.
    int run (const Options& options);

    UsbfsServer();
    ~UsbfsServer();
    UsbfsServer (const UsbfsServer&) = delete;
    UsbfsServer& operator= (const UsbfsServer&) = delete;

private:
    struct Attached
    {
        std::string syspath;
        std::unique_ptr<UsbfsNode> node;
    };

    bool setUp (const Options& options, std::string& error);
    bool startClient (const Options& options, std::string& error);
    // Mirrors the bus into the testbed: arrivals are added, departures removed.
    void sync();
    bool add (DeviceId id, std::string& error);
    void remove (DeviceId id);

    static gboolean onTick (gpointer self);
    static gboolean onActivity (gpointer self);
    static void onChildExit (GPid pid, gint status, gpointer self);

    UMockdevTestbed* testbed = nullptr;
    GMainLoop* loop = nullptr;
    unsigned nodeMode = 0666;
    long nodeGroup = -1;
    std::map<DeviceId, Attached> attached;
    std::vector<std::unique_ptr<UsbfsNode>> departed; // kept: a client may still hold the node open
    GPid child = 0;
    int exitStatus = 70;
};

} // namespace dfusim
