// dfusim_usbfs: runs a command against the simulated boot loaders through the
// system's own libusb, the kernel's side emulated with umockdev.
//   dfusim_usbfs [--scenario FILE] [--trace FILE] [--out DIR] [--private-nodes] [--node-mode MODE] [--node-group GROUP] -- COMMAND [ARG...]
// The device nodes are 0666 (anyone may use them); --private-nodes: 0644;
// --node-mode MODE (octal) and --node-group GROUP: as a udev rule's MODE= and
// GROUP= make them (the owner stays root).
#include "UsbfsServer.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr const char* kPreload = "libumockdev-preload.so.0";

int usage()
{
    std::fprintf (stderr, "usage: dfusim_usbfs [--scenario FILE] [--trace FILE] [--out DIR] [--private-nodes] [--node-mode MODE] [--node-group GROUP] -- COMMAND [ARG...]\n");
    return 64;
}
} // namespace

int main (int argc, char** argv)
{
    // udev events reach the client only from a testbed whose own process runs
    // under umockdev's preload, so the server starts itself again under it.
    const char* preload = std::getenv ("LD_PRELOAD");
    if (preload == nullptr || std::strstr (preload, kPreload) == nullptr)
    {
        std::string value = kPreload;
        if (preload != nullptr && *preload != '\0')
            value = std::string (preload) + ":" + value;
        ::setenv ("LD_PRELOAD", value.c_str(), 1);
        ::execv ("/proc/self/exe", argv);
        std::perror ("dfusim_usbfs: cannot start itself under umockdev's preload");
        return 70;
    }

    dfusim::UsbfsServer::Options options;
    int i = 1;
    for (; i < argc; ++i)
    {
        const std::string word = argv[i];
        auto value = [&] () -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (word == "--")
        {
            ++i;
            break;
        }
        if (word == "--scenario")
            options.scenario = value();
        else if (word == "--trace")
            options.trace = value();
        else if (word == "--out")
            options.out = value();
        else if (word == "--private-nodes")
            options.nodeMode = 0644;
        else if (word == "--node-group")
        {
            const std::string name = value();
            const struct group* entry = ::getgrnam (name.c_str());
            if (entry == nullptr)
            {
                std::fprintf (stderr, "dfusim_usbfs: no group '%s'\n", name.c_str());
                return 64;
            }
            options.nodeGroup = entry->gr_gid;
        }
        else if (word == "--node-mode")
        {
            const std::string mode = value();
            char* end = nullptr;
            const unsigned long bits = std::strtoul (mode.c_str(), &end, 8);
            if (mode.empty() || *end != '\0' || bits > 0777)
                return usage();
            options.nodeMode = static_cast<unsigned> (bits);
        }
        else
            return usage();
    }
    for (; i < argc; ++i)
        options.command.push_back (argv[i]);
    if (options.command.empty())
        return usage();
    dfusim::UsbfsServer server;
    return server.run (options);
}
