// dfusim_usbfs: runs a command against the simulated boot loaders through the
// system's own libusb, the kernel's side emulated with umockdev.
//   dfusim_usbfs [--scenario FILE] [--trace FILE] [--out DIR] [--private-nodes] -- COMMAND [ARG...]
#include "UsbfsServer.h"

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
    std::fprintf (stderr, "usage: dfusim_usbfs [--scenario FILE] [--trace FILE] [--out DIR] [--private-nodes] -- COMMAND [ARG...]\n");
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
