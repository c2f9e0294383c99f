/*
 * Mirrors the simulated bus into a umockdev testbed and runs one client command against it. A
 * single GLib main loop drives the work once the client is started: a timer and the nodes'
 * activity reports both lead to sync(), which compares the devices on the bus with the `attached`
 * map and adds or removes the difference. The bus is initialised and the first devices are added
 * before the client is forked, so the client finds them in place. The client's exit quits the
 * loop, after which the nodes are closed before the bus is told of the exit.
 */
#include "UsbfsServer.h"

#include "SimBusImpl.h"
#include "SimDevice.h"
#include "UsbfsNode.h"

#include <glib-unix.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace dfusim
{
namespace
{
constexpr unsigned kTickMs = 20; // how often timed scenario events are looked at
// True while an onActivity call is queued, so that a burst of reports from the nodes' threads
// queues just one.
std::atomic<bool> activityPosted { false };

std::string rootOf (UMockdevTestbed* testbed)
{
    gchar* root = umockdev_testbed_get_root_dir (testbed);
    std::string out (root);
    g_free (root);
    return out;
}

std::string hex4 (unsigned value)
{
    // Four digits and the terminator fit easily; 0x12 becomes "0012", padded as sysfs shows ids.
    char text[8];
    std::snprintf (text, sizeof (text), "%04x", value & 0xFFFF);
    return text;
}

pid_t clientPid = 0;

// A signal to the server is meant for its client, which ends the server in turn.
template <int signalNumber>
gboolean forwardSignal (gpointer)
{
    ::kill (clientPid, signalNumber);
    // The source stays installed, so a second signal is forwarded as well.
    return G_SOURCE_CONTINUE;
}
} // namespace

UsbfsServer::UsbfsServer() = default;

UsbfsServer::~UsbfsServer()
{
    // The nodes go first, while the testbed they were started in still exists.
    attached.clear();
    departed.clear();
    if (testbed != nullptr)
        g_object_unref (testbed);
    if (loop != nullptr)
        g_main_loop_unref (loop);
}

int UsbfsServer::run (const Options& options)
{
    std::string error;
    if (! setUp (options, error) || ! startClient (options, error))
    {
        std::fprintf (stderr, "dfusim_usbfs: %s\n", error.c_str());
        return 70;
    }
    g_timeout_add (kTickMs, &UsbfsServer::onTick, this);
    // Set before the loop can dispatch forwardSignal: kill() with pid 0 would signal the server's
    // whole process group.
    clientPid = child;
    g_unix_signal_add (SIGTERM, &forwardSignal<SIGTERM>, nullptr);
    g_unix_signal_add (SIGINT, &forwardSignal<SIGINT>, nullptr);
    g_unix_signal_add (SIGHUP, &forwardSignal<SIGHUP>, nullptr);
    g_main_loop_run (loop);

    // The client has ended, so whatever it left open is closed here, on departed nodes too, before
    // onExit().
    for (const auto& entry : attached)
        if (entry.second.node != nullptr)
            entry.second.node->closeAllClients();
    for (const auto& node : departed)
        node->closeAllClients();
    SimBus::instance().impl().onExit();
    attached.clear();
    departed.clear();
    return exitStatus;
}

bool UsbfsServer::setUp (const Options& options, std::string& error)
{
    // The options must reach the environment before onInit(), because the bus is told to read its
    // settings there. An empty option leaves a variable that is already set untouched.
    nodeMode = options.nodeMode;
    nodeGroup = options.nodeGroup;
    if (! options.scenario.empty())
        ::setenv ("DFUSIM_SCENARIO", options.scenario.c_str(), 1);
    if (! options.trace.empty())
        ::setenv ("DFUSIM_TRACE", options.trace.c_str(), 1);
    if (! options.out.empty())
        ::setenv ("DFUSIM_OUT", options.out.c_str(), 1);
    SimBus& bus = SimBus::instance();
    bus.useEnvironmentAtFirstInit (true);
    if (bus.impl().onInit() != 0)
    {
        error = "the scenario cannot be used";
        return false;
    }

    testbed = umockdev_testbed_new();
    loop = g_main_loop_new (nullptr, FALSE);
    const std::string root = rootOf (testbed);
    // An unprivileged client must reach the testbed to be told "no permission"
    // by the node's mode rather than fail inside the preload.
    ::chmod (root.c_str(), 01777);
    // libusb looks for usbfs before any device exists.
    g_mkdir_with_parents ((root + "/dev/bus/usb/001").c_str(), 0755);

    // sync() only prints a failed add; the entry it leaves without a node is what shows the
    // failure here.
    sync();
    for (const auto& entry : attached)
        if (entry.second.node == nullptr)
            return error = "a device could not be added", false;
    return true;
}

bool UsbfsServer::startClient (const Options& options, std::string& error)
{
    if (options.command.empty())
        return error = "no command to run", false;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return error = std::string ("fork: ") + std::strerror (errno), false;
    if (pid == 0)
    {
        // The client must not outlive the server that answers its ioctls.
        ::prctl (PR_SET_PDEATHSIG, SIGKILL);
        // If the server died before prctl() took effect, no death signal will come; a changed
        // parent pid reveals that.
        if (::getppid() != parent)
            ::_exit (70);
        // The system's libusb, never a drop-in found on the library path.
        ::unsetenv ("LD_LIBRARY_PATH");
        ::close_range (3, ~0u, 0); // the trace file and the nodes are the server's
        // The pointers refer to the strings in `options`, which outlive the exec; execvp() needs
        // the closing null.
        std::vector<char*> argv;
        for (const auto& word : options.command)
            argv.push_back (const_cast<char*> (word.c_str()));
        argv.push_back (nullptr);
        ::execvp (argv[0], argv.data());
        // Reached only when execvp() has failed; 127 is what a shell returns for a command it
        // cannot find. _exit() keeps the forked copy from running the server's exit handlers.
        std::fprintf (stderr, "dfusim_usbfs: %s: %s\n", argv[0], std::strerror (errno));
        ::_exit (127);
    }
    child = pid;
    // GLib reaps the child and calls onChildExit from the main loop, even if the child ends before
    // the loop runs.
    g_child_watch_add (child, &UsbfsServer::onChildExit, this);
    return true;
}

void UsbfsServer::sync()
{
    SimBus::Impl& bus = SimBus::instance().impl();
    bus.pump();
    std::map<DeviceId, bool> present;
    for (const auto& device : bus.attachedDevices())
        present[device->id()] = true;
    for (auto it = attached.begin(); it != attached.end();)
    {
        const DeviceId id = it->first;
        // Step on before remove() erases the entry; erasing from a map invalidates only the erased
        // element's iterator.
        ++it;
        if (present.count (id) == 0)
            remove (id);
    }
    for (const auto& entry : present)
    {
        // A device whose add failed keeps its entry, so it is not tried again at each tick, only
        // after it has left the bus.
        if (attached.count (entry.first) != 0)
            continue;
        std::string error;
        if (! add (entry.first, error))
            std::fprintf (stderr, "dfusim_usbfs: %s\n", error.c_str());
    }
}

bool UsbfsServer::add (DeviceId id, std::string& error)
{
    std::shared_ptr<SimDevice> device;
    for (const auto& candidate : SimBus::instance().impl().attachedDevices())
        if (candidate->id() == id)
            device = candidate;
    // Made before anything can fail, so that each failure below leaves an entry with a null node.
    Attached& entry = attached[id];
    if (device == nullptr)
        return error = "device vanished", false;

    const auto& descriptor = device->descriptors().device();
    // Descriptor fields are little-endian: bytes 0x34, 0x12 give 0x1234.
    const unsigned vid = descriptor[8] | descriptor[9] << 8, pid = descriptor[10] | descriptor[11] << 8;
    const unsigned bcd = descriptor[12] | descriptor[13] << 8;
    char number[8], devnode[32];
    std::snprintf (number, sizeof (number), "%03d", device->address());
    std::snprintf (devnode, sizeof (devnode), "/dev/bus/usb/001/%03d", device->address());
    const std::string sysname = "1-" + std::to_string (device->port());
    const std::string root = rootOf (testbed);

    // libusb reads the descriptors as soon as the "add" event arrives, so
    // they are in place before the device is announced.
    std::vector<uint8_t> bytes = descriptor;
    // As in the kernel's sysfs file, the configuration follows directly after the device
    // descriptor.
    const auto& config = device->descriptors().configuration();
    bytes.insert (bytes.end(), config.begin(), config.end());
    const std::string sysdir = root + "/sys/devices/" + sysname;
    g_mkdir_with_parents (sysdir.c_str(), 0755);
    std::ofstream (sysdir + "/descriptors", std::ios::binary)
        .write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));

    // Called from the node's threads, so it touches no server state and only queues onActivity for
    // the main loop; g_idle_add() may be called from any thread.
    auto node = std::make_unique<UsbfsNode> (device, devnode, [this] {
        if (! activityPosted.exchange (true))
            g_idle_add (&UsbfsServer::onActivity, this);
    });
    const std::string devnum = std::to_string (device->address());
    // The kernel numbers minors as (bus - 1) * 128 + (address - 1); on bus 1, address 5 gets minor
    // 4.
    const std::string minor = std::to_string (device->address() - 1);
    // The first null ends the attributes, the second the properties. The temporary strings live
    // until the call returns.
    gchar* syspath = umockdev_testbed_add_device (testbed, "usb", sysname.c_str(), nullptr,
        // attributes
        "busnum", "1", "devnum", devnum.c_str(), "speed", "12", "bConfigurationValue", "1",
        "bNumConfigurations", "1", "idVendor", hex4 (vid).c_str(), "idProduct", hex4 (pid).c_str(),
        "bcdDevice", hex4 (bcd).c_str(), "devpath", std::to_string (device->port()).c_str(), nullptr,
        // properties
        "DEVNAME", devnode, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", number,
        "MAJOR", "189", "MINOR", minor.c_str(), "ID_VENDOR_ID", hex4 (vid).c_str(),
        "ID_MODEL_ID", hex4 (pid).c_str(), nullptr);
    if (syspath == nullptr)
        return error = "umockdev cannot add " + sysname, false;
    // Recorded before the remaining steps, so that remove() can withdraw the device even if one of
    // them fails.
    entry.syspath = syspath;
    g_free (syspath);
    if (! node->start (testbed, nodeMode, error))
        return false;
    if (nodeGroup >= 0 && ::chown ((root + devnode).c_str(), 0, static_cast<gid_t> (nodeGroup)) != 0)
        return error = root + devnode + ": " + std::strerror (errno), false;
    // Clients' ioctls travel through this socket; open to all, it leaves the node's own mode to
    // decide who has access.
    const std::string socket = root + "/ioctl" + devnode;
    ::chmod (socket.c_str(), 0666);
    // Stored last: a non-null node marks a completed add.
    entry.node = std::move (node);
    return true;
}

void UsbfsServer::remove (DeviceId id)
{
    auto it = attached.find (id);
    if (it == attached.end())
        return;
    if (it->second.node != nullptr)
    {
        // Unplugged before the event goes out, so waiting URBs are completed and a client that
        // reacts to "remove" already gets ENODEV.
        it->second.node->unplug();
        departed.push_back (std::move (it->second.node));
    }
    if (! it->second.syspath.empty())
    {
        // "remove" first: the client looks the device up by its sysfs entry.
        umockdev_testbed_uevent (testbed, it->second.syspath.c_str(), "remove");
        umockdev_testbed_remove_device (testbed, it->second.syspath.c_str());
    }
    attached.erase (it);
}

gboolean UsbfsServer::onTick (gpointer self)
{
    auto* server = static_cast<UsbfsServer*> (self);
    server->sync();
    for (const auto& entry : server->attached)
        if (entry.second.node != nullptr)
            entry.second.node->closeVanishedClients();
    // A client may close a node long after its device has left, so departed ones are asked too.
    for (const auto& node : server->departed)
        node->closeVanishedClients();
    return G_SOURCE_CONTINUE;
}

gboolean UsbfsServer::onActivity (gpointer self)
{
    // Cleared before sync(): activity reported while it runs queues another call instead of
    // waiting for the next tick.
    activityPosted = false;
    static_cast<UsbfsServer*> (self)->sync();
    return G_SOURCE_REMOVE;
}

void UsbfsServer::onChildExit (GPid, gint status, gpointer self)
{
    auto* server = static_cast<UsbfsServer*> (self);
    // An exit code of 3 stays 3; an end by SIGTERM (15) gives 143, as in a shell.
    server->exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    g_main_loop_quit (server->loop);
}

} // namespace dfusim
