/*
 * Plays the kernel's side of a usbfs device node, so that libusb in a client process talks to a
 * SimDevice through umockdev. Control URBs are queued by the ioctl side in pending, carried to the
 * device one at a time by a worker thread, and moved to completed, where the client reaps them. A
 * FIFO in place of the node tells poll() whether anything waits there. The mutex guards the lists
 * and the client records and is released around calls to the device that can take time. A client
 * is opened at the device before its first request is handled, and its close is passed on after
 * its URBs are dropped.
 */
#include "UsbfsNode.h"

#include "SimDevice.h"

#include <libusb.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace dfusim
{
namespace
{
// What the kernel reports on a host controller of today; libusb reads it at open.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION
                                 | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// Both the pipe capacity asked for and the size of the fill and drain buffers. The loops that use
// them run until the pipe is full or empty, so a larger capacity granted by the kernel works too.
constexpr int kPipeBytes = 4096;

// usbfs reports a failed request with the errno the kernel would use.
int errnoFor (int libusbError)
{
    switch (libusbError)
    {
        case LIBUSB_ERROR_PIPE: return EPIPE;
        case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
        case LIBUSB_ERROR_BUSY: return EBUSY;
        case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
        case LIBUSB_ERROR_ACCESS: return EACCES;
        case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
        case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
        default: return EIO;
    }
}

// The URB status a control transfer's outcome has on a real bus.
int urbStatusFor (int result)
{
    // Reached with negative results only. The URB status carries a negated errno, and errors
    // without a case of their own end as a protocol error.
    switch (result)
    {
        case LIBUSB_ERROR_PIPE: return -EPIPE;
        case LIBUSB_ERROR_NO_DEVICE: return -ESHUTDOWN;
        case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
        default: return -EPROTO;
    }
}

// For requests without a size, such as DISCARDURB, the argument is the address itself and not
// something it points at. A shorter argument leaves the remaining bytes zero.
uint64_t pointerIn (UMockdevIoctlData* data)
{
    uint64_t value = 0;
    std::memcpy (&value, data->data, std::min<size_t> (sizeof (value), static_cast<size_t> (data->data_len)));
    return value;
}

template <typename T>
T fieldOf (UMockdevIoctlData* data, size_t offset)
{
    // memcpy because the offset into the byte buffer promises no alignment for T. The caller must
    // have fetched at least offset + sizeof (T) bytes.
    T value {};
    std::memcpy (&value, data->data + offset, sizeof (T));
    return value;
}

template <typename T>
void setField (UMockdevIoctlData* data, size_t offset, T value)
{
    umockdev_ioctl_data_update (data, offset, reinterpret_cast<guint8*> (&value), static_cast<gint> (sizeof (T)));
}

// The argument an ioctl points at, fetched from the client: the size comes
// from the request number, as the kernel's copy_from_user does it.
UMockdevIoctlData* argumentOf (UMockdevIoctlClient* client, unsigned long request)
{
    // The number of a claim request encodes 4 bytes, for one unsigned int. DISCARDURB encodes 0,
    // so its argument stays unresolved. Either way the caller gets a reference it must drop, or
    // null when the client's memory cannot be fetched.
    const size_t size = _IOC_SIZE (request);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg (client);
    if (size == 0)
        return umockdev_ioctl_data_ref (arg);
    return umockdev_ioctl_data_resolve (arg, 0, size, nullptr);
}
} // namespace

UsbfsNode::UsbfsNode (std::shared_ptr<SimDevice> simDevice, std::string devnode, std::function<void()> onActivity)
    : device (std::move (simDevice)), node (std::move (devnode)), activity (std::move (onActivity))
{
}

UsbfsNode::~UsbfsNode()
{
    {
        // The flag is set under the mutex, otherwise the worker could test it, miss the
        // notification and sleep for good.
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    wake.notify_all();
    // The worker must be gone before the URBs are released. The join waits for a request that is
    // still at the device; those in pending are not started any more.
    if (worker.joinable())
        worker.join();
    if (handler != nullptr)
        g_object_unref (handler);
    for (auto* list : { &pending, &completed })
        for (auto& urb : *list)
            release (*urb);
    for (auto& urb : unanswered)
        release (*urb);
    if (readinessFd >= 0)
        ::close (readinessFd);
}

// On failure the error text is set and what was built so far is left to the destructor. The worker
// starts last, so no failure path has a thread to stop.
bool UsbfsNode::start (UMockdevTestbed* testbed, unsigned mode, std::string& error)
{
    gchar* root = umockdev_testbed_get_root_dir (testbed);
    const std::string path = std::string (root) + node;
    g_free (root);

    // A FIFO instead of umockdev's regular file: poll() on a regular file is
    // always ready, and libusb would reap in a loop while a reply is held off.
    ::unlink (path.c_str());
    // mkfifo's mode is reduced by the umask, which is why chmod sets the wanted one afterwards.
    if (::mkfifo (path.c_str(), 0600) != 0 || ::chmod (path.c_str(), mode) != 0)
    {
        error = path + ": " + std::strerror (errno);
        return false;
    }
    // Opened for both directions, the FIFO does not wait for a partner, and this one descriptor
    // can fill and drain it. O_NONBLOCK is what ends the loops in updateReadinessLocked().
    readinessFd = ::open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (readinessFd < 0 || ::fcntl (readinessFd, F_SETPIPE_SZ, kPipeBytes) < 0)
    {
        error = path + ": " + std::strerror (errno);
        return false;
    }
    // Says the opposite of the truth on purpose: nothing is completed yet, and the update acts
    // only on a change. Starting from false it would return early and leave an empty, writable
    // pipe.
    ready = true;
    updateReadinessLocked(); // full: nothing to reap

    handler = umockdev_ioctl_base_new();
    g_signal_connect (handler, "handle-ioctl", G_CALLBACK (&UsbfsNode::onIoctl), this);
    g_signal_connect (handler, "client-connected", G_CALLBACK (&UsbfsNode::onConnected), this);
    g_signal_connect (handler, "client-vanished", G_CALLBACK (&UsbfsNode::onVanished), this);
    GError* gerror = nullptr;
    if (! umockdev_testbed_attach_ioctl (testbed, node.c_str(), handler, &gerror))
    {
        error = node + ": " + (gerror != nullptr ? gerror->message : "cannot attach the ioctl handler");
        g_clear_error (&gerror);
        return false;
    }
    // A request that arrived since the handler was attached is not lost, because the worker looks
    // at pending before it sleeps.
    worker = std::thread ([this] { work(); });
    return true;
}

void UsbfsNode::unplug()
{
    std::lock_guard<std::mutex> lock (mutex);
    if (gone)
        return;
    // From here handle() refuses requests with ENODEV, except for discards and the reaping of what
    // is completed.
    gone = true;
    // The URB at the device ends with the device's own NO_DEVICE answer.
    while (! pending.empty())
    {
        completeLocked (pending.front(), -ESHUTDOWN, 0);
        pending.pop_front();
    }
    // The device has finished with these and nothing else would complete them, so the client would
    // wait until its own timeout.
    for (auto& urb : unanswered)
        completeLocked (urb, -ESHUTDOWN, 0);
    unanswered.clear();
}

void UsbfsNode::closeAllClients()
{
    std::vector<UMockdevIoctlClient*> all;
    {
        // A copy, because onVanished() takes the mutex itself and erases from clients.
        std::lock_guard<std::mutex> lock (mutex);
        all = clients;
    }
    for (auto* client : all)
        onVanished (nullptr, client, this);
}

void UsbfsNode::closeVanishedClients()
{
    // umockdev asks the stream of a closed client whether it is closed after
    // dropping it, and complains; the answer is right all the same.
    static const guint quiet = g_log_set_handler ("GLib-GIO", G_LOG_LEVEL_CRITICAL, [] (const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        if (std::strstr (message, "g_io_stream_is_closed") == nullptr)
            g_log_default_handler (domain, level, message, nullptr);
    }, nullptr);
    (void) quiet;
    // Collected under the mutex and closed after it is released, since onVanished() locks it
    // again.
    std::vector<UMockdevIoctlClient*> closed;
    {
        std::lock_guard<std::mutex> lock (mutex);
        for (auto* client : clients)
            if (! umockdev_ioctl_client_get_connected (client))
                closed.push_back (client);
    }
    for (auto* client : closed)
        onVanished (nullptr, client, this);
}

// ------------------------------------------------------------ ioctl thread

gboolean UsbfsNode::onIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* node = static_cast<UsbfsNode*> (self);
    // The order is what the device sees: closes that have already happened, then this client's
    // open, then its request. A waiting transfer does not block here, because submit only queues
    // it.
    node->closeVanishedClients();
    node->openOnce (client);
    int error = 0;
    const long result = node->handle (client, umockdev_ioctl_client_get_request (client), error);
    umockdev_ioctl_client_complete (client, result, error);
    return TRUE;
}

void UsbfsNode::onConnected (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* node = static_cast<UsbfsNode*> (self);
    {
        std::lock_guard<std::mutex> lock (node->mutex);
        // Only noted here; the device hears of the client in openOnce().
        node->clients.push_back (client);
    }
    g_object_ref (client); // until the close is seen
}

void UsbfsNode::openOnce (UMockdevIoctlClient* client)
{
    // The device learns of an open at the client's first ioctl (libusb asks
    // for the capabilities at once), after any close that came before it.
    bool othersOpen = false;
    {
        // Later ioctls of the same client end here, so the device sees one open for each.
        std::lock_guard<std::mutex> lock (mutex);
        if (std::find (opened.begin(), opened.end(), client) != opened.end())
            return;
        // Without another open client there is no close that could still be on its way, and the
        // detour below is skipped.
        othersOpen = ! opened.empty();
    }
    if (othersOpen)
    {
        // umockdev tells of a closed client from an idle callback, which waits
        // behind this request: let it run, so that a close just before this
        // open reaches the device first.
        GMainContext* context = g_main_context_get_thread_default();
        // The limit of 16 rounds keeps a busy context from holding up the open, and FALSE makes a
        // round return when nothing is ready.
        for (int i = 0; context != nullptr && i < 16 && g_main_context_pending (context); ++i)
            g_main_context_iteration (context, FALSE);
        closeVanishedClients();
    }
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Tested again because the callbacks just run may have opened this client already.
        if (std::find (opened.begin(), opened.end(), client) != opened.end())
            return;
        opened.push_back (client);
    }
    // Called without the mutex. The result is not passed on, as the client's own open of the node
    // has already succeeded by its first ioctl.
    device->open();
}

// Reached from the signal and from both close functions. Whoever finds the client in the list does
// the work, and later calls return at once.
void UsbfsNode::onVanished (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* node = static_cast<UsbfsNode*> (self);
    {
        std::lock_guard<std::mutex> lock (node->mutex);
        const auto it = std::find (node->clients.begin(), node->clients.end(), client);
        if (it == node->clients.end())
            return; // told twice
        // Erased before openOnce(), which may look for closed clients itself and would otherwise
        // come back here for the same one.
        node->clients.erase (it);
    }
    node->openOnce (client); // a client that never asked anything still opened the node
    {
        std::lock_guard<std::mutex> lock (node->mutex);
        node->opened.erase (std::remove (node->opened.begin(), node->opened.end(), client), node->opened.end());
    }
    // URBs and claims know the client by its address. The reference is dropped last, so no new
    // client can have that address while they are being cleared.
    node->forget (client);
    node->device->close (client);
    g_object_unref (client);
}

long UsbfsNode::handle (UMockdevIoctlClient* client, unsigned long request, int& error)
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        // A device that is gone still lets its completed URBs be reaped.
        const bool reaping = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
        // A client can therefore collect the URBs that an unplug ended before it meets ENODEV.
        // Discards pass too and find their own answer in discard().
        if ((gone || ! device->isAttached()) && ! (reaping && ! completed.empty()) && request != USBDEVFS_DISCARDURB)
        {
            error = ENODEV;
            return -1;
        }
    }
    UMockdevIoctlData* arg = argumentOf (client, request);
    if (arg == nullptr)
    {
        error = EFAULT;
        return -1;
    }
    long result = 0;
    auto fail = [&] (int libusbError) {
        error = errnoFor (libusbError);
        result = -1;
    };
    switch (request)
    {
        case USBDEVFS_GET_CAPABILITIES:
            setField<uint32_t> (arg, 0, kCapabilities);
            break;
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
            // The argument of both requests begins with the interface number, so one read at
            // offset 0 serves them.
            if (const int r = device->claim (client, static_cast<int> (fieldOf<uint32_t> (arg, 0))); r < 0)
                fail (r);
            break;
        case USBDEVFS_RELEASEINTERFACE:
            if (const int r = device->release (client, static_cast<int> (fieldOf<uint32_t> (arg, 0))); r < 0)
                fail (r);
            break;
        case USBDEVFS_SETINTERFACE:
        {
            const auto interface = static_cast<int> (fieldOf<uint32_t> (arg, offsetof (usbdevfs_setinterface, interface)));
            const auto alt = static_cast<int> (fieldOf<uint32_t> (arg, offsetof (usbdevfs_setinterface, altsetting)));
            if (const int r = device->setAlt (client, interface, alt); r < 0)
                fail (r == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_INVALID_PARAM : r);
            break;
        }
        case USBDEVFS_RESET:
            if (const int r = device->reset(); r < 0)
                fail (r);
            break;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_SETCONFIGURATION:
            // Accepted without any effect on the device, and without a transcript line.
            break;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            error = ENODATA; // no kernel driver is bound to a boot loader's interface
            result = -1;
            break;
        case USBDEVFS_SUBMITURB: result = submit (client, arg, error); break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: result = reap (client, arg, error); break;
        case USBDEVFS_DISCARDURB: result = discard (client, pointerIn (arg), error); break;
        default:
            error = ENOTTY;
            result = -1;
            break;
    }
    // Drops this call's reference only; a submitted URB holds one of its own until it is released.
    umockdev_ioctl_data_unref (arg);
    return result;
}

long UsbfsNode::submit (UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error)
{
    const auto type = fieldOf<uint8_t> (arg, offsetof (usbdevfs_urb, type));
    const auto length = fieldOf<int> (arg, offsetof (usbdevfs_urb, buffer_length));
    // The buffer of a control URB starts with the 8-byte setup packet, so anything shorter cannot
    // be one.
    if (type != USBDEVFS_URB_TYPE_CONTROL || length < 8)
    {
        error = EINVAL; // a boot loader has the control endpoint only
        return -1;
    }
    auto urb = std::make_shared<Urb>();
    urb->client = client;
    // The URB's address in the client's memory, by which discard() finds it again.
    urb->address = arg->client_addr;
    urb->urb = umockdev_ioctl_data_ref (arg);
    urb->buffer = umockdev_ioctl_data_resolve (arg, offsetof (usbdevfs_urb, buffer), static_cast<gsize> (length), nullptr);
    if (urb->buffer == nullptr)
    {
        release (*urb);
        error = EFAULT;
        return -1;
    }
    const uint8_t* bytes = urb->buffer->data;
    urb->setup.bmRequestType = bytes[0];
    urb->setup.bRequest = bytes[1];
    // Setup fields are little-endian: the bytes 00 08 make 2048.
    urb->setup.wValue = static_cast<uint16_t> (bytes[2] | bytes[3] << 8);
    urb->setup.wIndex = static_cast<uint16_t> (bytes[4] | bytes[5] << 8);
    urb->setup.wLength = static_cast<uint16_t> (bytes[6] | bytes[7] << 8);
    // The data stage must fit behind the setup packet. A buffer of 72 bytes allows a wLength of 64
    // and refuses 65.
    if (urb->setup.wLength > length - 8)
    {
        release (*urb);
        error = EINVAL;
        return -1;
    }
    // The device works on this copy, which also receives an IN reply; reap() carries that back to
    // the client's buffer.
    urb->data.assign (bytes + 8, bytes + 8 + urb->setup.wLength);
    {
        std::lock_guard<std::mutex> lock (mutex);
        pending.push_back (urb);
    }
    wake.notify_all();
    return 0;
}

long UsbfsNode::reap (UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error)
{
    UrbPtr urb;
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Takes the client's oldest completed URB and leaves those of other clients in place.
        const auto it = std::find_if (completed.begin(), completed.end(), [&] (const UrbPtr& u) { return u->client == client; });
        if (it == completed.end())
        {
            error = gone || ! device->isAttached() ? ENODEV : EAGAIN;
            return -1;
        }
        urb = *it;
        completed.erase (it);
        // This may have been the last completed URB, and then the pipe must be full again or
        // poll() would keep reporting work.
        updateReadinessLocked();
    }
    setField<int> (urb->urb, offsetof (usbdevfs_urb, status), urb->status);
    setField<int> (urb->urb, offsetof (usbdevfs_urb, actual_length), urb->actualLength);
    if ((urb->setup.bmRequestType & 0x80) != 0 && urb->actualLength > 0)
        umockdev_ioctl_data_update (urb->buffer, 8, urb->data.data(), urb->actualLength);
    // The client receives the URB it had submitted, and libusb finds its transfer through it.
    umockdev_ioctl_data_set_ptr (arg, 0, urb->urb);
    release (*urb);
    return 0;
}

long UsbfsNode::discard (UMockdevIoctlClient* client, uint64_t address, int& error)
{
    std::lock_guard<std::mutex> lock (mutex);
    // The client is compared as well, because two processes can use the same address for different
    // URBs.
    auto matches = [&] (const UrbPtr& u) { return u->client == client && u->address == address; };
    if (auto it = std::find_if (pending.begin(), pending.end(), matches); it != pending.end())
    {
        // The URB never reaches the device, yet it must still be completed: the client reaps a
        // discarded URB like any other. completeLocked() stores its own pointer before the erase.
        completeLocked (*it, -ENOENT, 0);
        pending.erase (it);
        return 0;
    }
    if (auto it = std::find_if (unanswered.begin(), unanswered.end(), matches); it != unanswered.end())
    {
        completeLocked (*it, -ENOENT, 0);
        unanswered.erase (it);
        return 0;
    }
    if (active != nullptr && matches (active) && ! active->discarded)
    {
        // The device goes on with the request; its answer is thrown away.
        active->discarded = true;
        // The client may reap this URB while the device still works on it. That holds because the
        // worker keeps a shared pointer, and so the data buffer, until the device returns.
        completeLocked (active, -ENOENT, 0);
        return 0;
    }
    error = EINVAL; // already completed
    return -1;
}

void UsbfsNode::forget (UMockdevIoctlClient* client)
{
    std::lock_guard<std::mutex> lock (mutex);
    // The test also releases what it matches. That works because remove_if asks it exactly once
    // per element.
    auto mine = [&] (const UrbPtr& u) {
        if (u->client != client)
            return false;
        release (*u);
        return true;
    };
    pending.erase (std::remove_if (pending.begin(), pending.end(), mine), pending.end());
    completed.erase (std::remove_if (completed.begin(), completed.end(), mine), completed.end());
    unanswered.erase (std::remove_if (unanswered.begin(), unanswered.end(), mine), unanswered.end());
    // The worker is still using this one, so it is only marked and its answer goes nowhere.
    if (active != nullptr && active->client == client)
        active->discarded = true;
    updateReadinessLocked();
}

// ------------------------------------------------------------ worker thread

void UsbfsNode::work()
{
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        // Requests go to the device one at a time in the order of submission, whichever client
        // sent them.
        wake.wait (lock, [&] { return stopping || ! pending.empty(); });
        if (stopping)
            return;
        active = pending.front();
        pending.pop_front();
        // A pointer of its own, because active is cleared below while the URB is still needed.
        UrbPtr urb = active;
        lock.unlock();
        // Without the mutex, so that submits, discards and an unplug get through while the device
        // holds the request off. The 0 means no limit: the URB brings no timeout, and libusb
        // enforces its own by discarding.
        const int result = device->control (urb->setup, urb->data.data(), 0);
        lock.lock();
        active.reset();
        // Set by discard() or forget() in the meantime. Completing the URB here as well would hand
        // it to the client twice.
        if (! urb->discarded)
        {
            if (result == LIBUSB_ERROR_TIMEOUT)
                unanswered.push_back (urb); // the host's time-out discards it
            else if (result >= 0)
                completeLocked (urb, 0, (urb->setup.bmRequestType & 0x80) != 0 ? result : urb->setup.wLength);
            else
                completeLocked (urb, urbStatusFor (result), 0);
        }
        lock.unlock();
        // Called without the mutex, so the callback may use this node, for example to unplug it.
        activity();
        lock.lock();
    }
}

// Needs the mutex. Status and length are set before the URB enters the list, from where reap()
// copies them to the client.
void UsbfsNode::completeLocked (const UrbPtr& urb, int status, int actualLength)
{
    urb->status = status;
    urb->actualLength = actualLength;
    completed.push_back (urb);
    updateReadinessLocked();
}

void UsbfsNode::updateReadinessLocked()
{
    // libusb polls usbfs for POLLOUT: a pipe with room is writable.
    const bool shouldBeReady = ! completed.empty();
    // Acts on a change only, so a second completed URB costs no system call. Before start() there
    // is no descriptor to work on.
    if (shouldBeReady == ready || readinessFd < 0)
        return;
    static const char fill[kPipeBytes] = {};
    char drain[kPipeBytes];
    if (shouldBeReady)
        while (::read (readinessFd, drain, sizeof (drain)) > 0) {}
    else
        while (::write (readinessFd, fill, sizeof (fill)) > 0) {}
    ready = shouldBeReady;
}

void UsbfsNode::release (Urb& urb)
{
    if (urb.buffer != nullptr)
        umockdev_ioctl_data_unref (urb.buffer);
    if (urb.urb != nullptr)
        umockdev_ioctl_data_unref (urb.urb);
    // Cleared so that a second release of the same URB does nothing.
    urb.buffer = urb.urb = nullptr;
}

} // namespace dfusim
