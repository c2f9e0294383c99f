#pragma once

#include "BootLoaderModel.h"

#include <umockdev.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dfusim
{
class SimDevice;

// The /dev/bus/usb/BBB/DDD node of one simulated device, answering the usbfs
// ioctls that a real libusb sends to it: claims, alternate settings, and
// control URBs that are submitted, carried out by the device, reaped and
// discarded as the kernel does it. The node is a FIFO whose readiness for
// writing follows "a completed URB is waiting", so that libusb's poll() sleeps
// while the device holds a reply off instead of reaping in a loop.
// Threads: the ioctl handlers run on umockdev's worker thread; a thread of
// this object's own carries the URBs to the device (a held-off reply blocks
// only it); unplug() comes from the server's main thread.
class UsbfsNode
{
public:
    UsbfsNode (std::shared_ptr<SimDevice> device, std::string devnode, std::function<void()> activity);
    ~UsbfsNode();

    // Makes the node in the testbed (a FIFO with `mode`) and answers its ioctls.
    bool start (UMockdevTestbed* testbed, unsigned mode, std::string& error);
    // The device has left the bus: URBs not yet answered complete with
    // -ESHUTDOWN, later ioctls fail with ENODEV.
    void unplug();

    // umockdev does not tell when a client closes the node; it is asked at
    // each open and ioctl of the node and by the server now and then, and the
    // device learns of the close (CLOSE).
    void closeVanishedClients();
    // The client process has ended: whatever it held open is closed now.
    void closeAllClients();

    const std::string& devnode() const { return node; }

    UsbfsNode (const UsbfsNode&) = delete;
    UsbfsNode& operator= (const UsbfsNode&) = delete;

private:
    struct Urb
    {
        UMockdevIoctlClient* client = nullptr;
        UMockdevIoctlData* urb = nullptr;    // the client's struct usbdevfs_urb
        UMockdevIoctlData* buffer = nullptr; // its buffer: setup packet, then data
        uint64_t address = 0;                // the URB's address in the client
        SetupPacket setup;
        std::vector<uint8_t> data;
        int status = 0;
        int actualLength = 0;
        bool discarded = false;
    };
    using UrbPtr = std::shared_ptr<Urb>;

    static gboolean onIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void onConnected (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void onVanished (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

    // Each returns the ioctl's result; -1 with `error` set to an errno fails it.
    long handle (UMockdevIoctlClient* client, unsigned long request, int& error);
    long submit (UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error);
    long reap (UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error);
    long discard (UMockdevIoctlClient* client, uint64_t address, int& error);
    void forget (UMockdevIoctlClient* client);
    void openOnce (UMockdevIoctlClient* client);

    void work();
    // Moves a URB to the completed ones (lock held) and makes the node ready.
    void completeLocked (const UrbPtr& urb, int status, int actualLength);
    void updateReadinessLocked();
    static void release (Urb& urb);

    std::shared_ptr<SimDevice> device;
    const std::string node;
    std::function<void()> activity;
    UMockdevIoctlBase* handler = nullptr;
    int readinessFd = -1;
    bool ready = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<UrbPtr> pending;   // submitted, not yet taken by the worker
    UrbPtr active;                // at the device now
    std::vector<UrbPtr> unanswered; // the device never answers these; only a discard ends them
    std::deque<UrbPtr> completed; // waiting to be reaped
    std::vector<UMockdevIoctlClient*> clients; // connected, not yet seen closing
    std::vector<UMockdevIoctlClient*> opened;  // of those, the ones the device knows
    bool gone = false;
    bool stopping = false;
    std::thread worker;
};

} // namespace dfusim
