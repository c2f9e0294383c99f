// What programs rely on from libusb: device identity across lists,
// reference counts, handles that outlive an unplug, the API call list, and
// calls from several threads at once.

#include "SimHost.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace simtest;
using dfusim::DeviceProfile;

namespace
{
// The list is freed with its references, so the returned pointers own nothing: they may be used
// only while something else keeps the devices alive. An error gives an empty vector, which looks
// the same as no devices.
std::vector<libusb_device*> listDevices (libusb_context* context)
{
    libusb_device** list = nullptr;
    const auto n = libusb_get_device_list (context, &list);
    std::vector<libusb_device*> out;
    if (n < 0)
        return out;
    out.assign (list, list + n);
    libusb_free_device_list (list, 1);
    return out;
}
} // namespace

using Libusb = SimTest;

TEST_F (Libusb, AttachedDeviceKeepsItsObjectAndAReplugGetsANewOne)
{
    const auto first = bus().attach();
    libusb_context* context = nullptr;
    ASSERT_EQ (libusb_init (&context), 0);
    const auto a = listDevices (context);
    const auto b = listDevices (context);
    ASSERT_EQ (a.size(), 1u);
    // The vectors hold pointers, so this compares the identity of the device objects and not their
    // descriptors.
    EXPECT_EQ (a, b);
    libusb_device* held = libusb_ref_device (a[0]); // so its address cannot be reused

    bus().detach (first);
    EXPECT_TRUE (listDevices (context).empty());
    bus().attach();
    const auto c = listDevices (context);
    ASSERT_EQ (c.size(), 1u);
    EXPECT_NE (c[0], held);
    libusb_device_descriptor d {};
    EXPECT_EQ (libusb_get_device_descriptor (held, &d), 0) << "a held device still describes itself";
    EXPECT_EQ (d.idProduct, 0xDF11);
    // Gives back the reference taken above, once the comparison with the new object no longer
    // needs the old address.
    libusb_unref_device (held);

    libusb_context* other = nullptr;
    ASSERT_EQ (libusb_init (&other), 0);
    EXPECT_NE (listDevices (other), c) << "each context has its own device objects";
    libusb_exit (other);
    libusb_exit (context);
}

TEST_F (Libusb, ListsDevicesInAttachOrderWithBusPortAndAddress)
{
    const auto one = bus().attach (DeviceProfile::defaults(), "one");
    auto other = DeviceProfile::f4();
    // A product id of its own shows which device stands at index 1, and so that the order is that
    // of attaching.
    other.productId = 0x1234;
    bus().attach (other, "two");
    libusb_context* context = nullptr;
    ASSERT_EQ (libusb_init (&context), 0);
    const auto devices = listDevices (context);
    ASSERT_EQ (devices.size(), 2u);
    libusb_device_descriptor d {};
    libusb_get_device_descriptor (devices[1], &d);
    EXPECT_EQ (d.idProduct, 0x1234);
    EXPECT_EQ (libusb_get_bus_number (devices[0]), 1);
    EXPECT_NE (libusb_get_device_address (devices[0]), libusb_get_device_address (devices[1]));
    uint8_t ports[7];
    // The return value is the depth of the port path, here one port. With room for 0 entries the
    // same path does not fit, hence the overflow error on the next line.
    EXPECT_EQ (libusb_get_port_numbers (devices[0], ports, 7), 1);
    EXPECT_EQ (libusb_get_port_numbers (devices[0], ports, 0), LIBUSB_ERROR_OVERFLOW);
    bus().detach (one);
    // The remaining device must be the very object listed before. Detaching its neighbour must not
    // renew it.
    EXPECT_EQ (listDevices (context), std::vector<libusb_device*> { devices[1] });
    libusb_exit (context);
}

TEST_F (Libusb, HandleOfAnUnpluggedDeviceAnswersNoDevice)
{
    const auto id = attachAndOpen();
    // No reference is taken here. The open handle keeps the device object alive, so it can still
    // be passed to libusb_open after the unplug.
    libusb_device* device = libusb_get_device (host.handle);
    bus().detach (id);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (host.command (0x41, 0x08000000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (libusb_claim_interface (host.handle, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (libusb_set_interface_alt_setting (host.handle, 0, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (libusb_reset_device (host.handle), LIBUSB_ERROR_NO_DEVICE);
    unsigned char text[64];
    EXPECT_EQ (libusb_get_string_descriptor_ascii (host.handle, 4, text, sizeof (text)), LIBUSB_ERROR_NO_DEVICE);
    libusb_device_handle* again = nullptr;
    EXPECT_EQ (libusb_open (device, &again), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (libusb_release_interface (host.handle, 0), LIBUSB_ERROR_NO_DEVICE);
    // UNPLUG is the first entry, so neither opening the device nor the calls refused since have
    // put anything before it.
    EXPECT_EQ (bus().transcript (id).front(), "UNPLUG");
}

TEST_F (Libusb, InterfacesAreClaimedPerHandle)
{
    const auto id = attachAndOpen();
    libusb_device_handle* second = nullptr;
    ASSERT_EQ (libusb_open (libusb_get_device (host.handle), &second), 0);
    // Interface 0 is already claimed through host.handle by attachAndOpen(), so a second handle to
    // the same device finds it busy.
    EXPECT_EQ (libusb_claim_interface (second, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ (libusb_set_interface_alt_setting (second, 0, 0), LIBUSB_ERROR_NOT_FOUND) << "not claimed by this handle";
    // NOT_FOUND has three causes in this test: an interface this handle has not claimed, an
    // interface number the device lacks, and an alternate setting it lacks.
    EXPECT_EQ (libusb_claim_interface (second, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ (libusb_set_interface_alt_setting (host.handle, 0, 2), LIBUSB_ERROR_NOT_FOUND) << "no alt 2";
    EXPECT_EQ (libusb_release_interface (host.handle, 0), 0);
    EXPECT_EQ (libusb_claim_interface (second, 0), 0);
    // The count follows open handles, not claims: it is 2 although one handle has just released
    // the interface, and falls to 1 when the second is closed.
    EXPECT_EQ (bus().snapshot (id).openHandles, 2);
    libusb_close (second);
    EXPECT_EQ (bus().snapshot (id).openHandles, 1);
}

TEST_F (Libusb, ExitAloneIsOneCallAndFreesWhatTheProgramKept)
{
    bus().attach();
    libusb_context* context = nullptr;
    ASSERT_EQ (libusb_init (&context), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ (libusb_get_device_list (context, &list), 1);
    libusb_device* kept = libusb_ref_device (list[0]);
    libusb_free_device_list (list, 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ (libusb_open (kept, &handle), 0);
    ASSERT_EQ (libusb_claim_interface (handle, 0), 0);
    // Clears the calls made so far, so the list afterwards holds just what libusb_exit adds. Any
    // clean-up it does must not appear as calls to libusb_close or libusb_unref_device.
    bus().clearApiCalls();
    // Neither the handle nor the reference is given back: libusb_exit owns them now
    // (the leak checker of the sanitizer build would see anything left).
    libusb_exit (context);
    EXPECT_EQ (bus().apiCalls(), std::vector<std::string> { "libusb_exit" });
}

TEST_F (Libusb, ApiCallsAreListedInOrder)
{
    bus().attach();
    libusb_context* context = nullptr;
    libusb_init (&context);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    libusb_set_debug (context, 1); // deprecated in the header, still called by programs
#pragma GCC diagnostic pop
    // The helper makes two API calls, one to get the list and one to free it, and both appear in
    // the expected order below.
    const auto devices = listDevices (context);
    libusb_device_descriptor d {};
    libusb_get_device_descriptor (devices[0], &d);
    libusb_exit (context);
    const std::vector<std::string> expected { "libusb_init", "libusb_set_debug", "libusb_get_device_list",
                                              "libusb_free_device_list", "libusb_get_device_descriptor", "libusb_exit" };
    EXPECT_EQ (bus().apiCalls(), expected);
    EXPECT_EQ (bus().apiCallCount ("libusb_get_device_list"), 1u);
}

TEST_F (Libusb, DefaultContextWorksLikeAnyOther)
{
    bus().attach();
    // A null context stands for the default one, so the later calls pass nullptr as well, down to
    // the matching libusb_exit.
    ASSERT_EQ (libusb_init (nullptr), 0);
    libusb_device** list = nullptr;
    EXPECT_EQ (libusb_get_device_list (nullptr, &list), 1);
    libusb_free_device_list (list, 1);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid (nullptr, 0x0483, 0xDF11);
    ASSERT_NE (handle, nullptr);
    // A product id that no attached device has gives a null handle. This function has no error
    // code to tell why.
    EXPECT_EQ (libusb_open_device_with_vid_pid (nullptr, 0x0483, 0x0001), nullptr);
    libusb_close (handle);
    libusb_exit (nullptr);
}

TEST_F (Libusb, ErrorNamesAndVersionAnswerAsLibusbDoes)
{
    EXPECT_STREQ (libusb_error_name (LIBUSB_ERROR_PIPE), "LIBUSB_ERROR_PIPE");
    EXPECT_STREQ (libusb_error_name (LIBUSB_ERROR_NOT_SUPPORTED), "LIBUSB_ERROR_NOT_SUPPORTED");
    // Numbers that are not libusb errors still give a printable string instead of a null pointer,
    // so callers can print the result unchecked.
    EXPECT_STREQ (libusb_error_name (12345), "**UNKNOWN**");
    const libusb_version* version = libusb_get_version();
    EXPECT_EQ (version->major, 1);
    EXPECT_EQ (version->minor, 0);
    EXPECT_EQ (libusb_set_option (nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_ERROR), 0);
}

TEST_F (Libusb, UnplugFromAnotherThreadEndsATransferTheDeviceHoldsOff)
{
    auto profile = DeviceProfile::defaults();
    profile.timing.eraseBaseMs = 60000; // a minute: only the unplug can end the wait
    const auto id = attachAndOpen (profile);
    // At scale 1.0 the erase takes its full time on the clock. A scale that shortened it could let
    // the held request end by itself before the unplug.
    bus().setTimeScale (1.0);
    ASSERT_EQ (host.command (0x41, 0x08000000), 5);
    ASSERT_EQ (host.getStatus().state, 4);
    // The GETSTATUS before this one started the erase and was answered at once with state 4,
    // dfuDNBUSY. This second one is held off by the busy device, so it needs a thread of its own.
    auto held = std::async (std::launch::async, [&] { return host.getStatus().result; });
    // Still waiting after 50 ms shows that the request really is held. Without this check, one
    // that failed at once would pass the test too.
    EXPECT_EQ (held.wait_for (std::chrono::milliseconds (50)), std::future_status::timeout);
    bus().detach (id);
    // Ten seconds leave ample room for a slow machine yet stay far below the 60 seconds of the
    // erase, so an answer in that time comes from the unplug.
    ASSERT_EQ (held.wait_for (std::chrono::seconds (10)), std::future_status::ready);
    EXPECT_EQ (held.get(), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F (Libusb, DevicesComeAndGoWhileAnotherThreadWorksTheBus)
{
    // Stays attached throughout, which is why each list in the loop must hold at least one device.
    const auto steady = bus().attach();
    libusb_context* context = nullptr;
    ASSERT_EQ (libusb_init (&context), 0);
    std::atomic<bool> stop { false };
    std::thread plugger ([&] {
        for (int i = 0; i < 200; ++i)
        {
            const auto id = bus().attach (DeviceProfile::f4());
            bus().inject (id, dfusim::Fault {});
            // The snapshot is thrown away. The call is there to read the device's state while the
            // other thread lists and opens devices.
            bus().snapshot (id);
            bus().detach (id);
        }
        stop = true;
    });
    int lists = 0;
    // Goes on until the other thread has finished and at least 50 lists were made, so a quick
    // plugger does not leave the loop with hardly any work.
    while (! stop || lists < 50)
    {
        libusb_device** list = nullptr;
        const auto n = libusb_get_device_list (context, &list);
        ASSERT_GE (n, 1);
        for (ssize_t i = 0; i < n; ++i)
        {
            libusb_device_handle* handle = nullptr;
            // A device may leave between being listed and being opened, so a failed open is
            // expected and skipped. The list's reference keeps the object valid until the list is
            // freed.
            if (libusb_open (list[i], &handle) == 0)
            {
                uint8_t status[6];
                // A DFU GETSTATUS with its 6-byte answer. The result is ignored because the device
                // can vanish at this point too; what counts is that the call returns.
                libusb_control_transfer (handle, 0xA1, 3, 0, 0, status, 6, 0);
                libusb_close (handle);
            }
        }
        libusb_free_device_list (list, 1);
        ++lists;
    }
    plugger.join();
    EXPECT_EQ (listDevices (context).size(), 1u);
    EXPECT_TRUE (bus().isAttached (steady));
    libusb_exit (context);
}

namespace
{
// Kept outside the test because the callback gets no user pointer. No lock guards it, so it suits
// tests that log from one thread.
std::vector<std::string> loggedLines;

void LIBUSB_CALL keepLine (libusb_context*, enum libusb_log_level level, const char* line)
{
    loggedLines.push_back (std::to_string (int (level)) + " " + line);
}
} // namespace

TEST_F (Libusb, ARefusedOpenIsLoggedAtErrorLevelToTheGlobalCallbackInsteadOfStandardErrorAndToTheContextsOwnBesideIt)
{
    const std::string needsWrite = "libusb: error [get_usbfs_fd] libusb requires write access to USB device nodes\n";
    struct Case
    {
        const char* name;
        int level;
        // As flags: a value of 0 registers the callback nowhere, and both flags together make it
        // receive each line twice.
        int callbacks; // LIBUSB_LOG_CB_GLOBAL, LIBUSB_LOG_CB_CONTEXT or both
        bool onStandardError;
        // Counts the calls over both messages: two messages times the number of callbacks
        // registered, so 0, 2 or 4.
        size_t callbackLines;
    };
    // The global callback takes the place of standard error, while the context's own is called
    // beside it. So with the context's callback alone the text appears in both places.
    const Case cases[] = {
        { "the default level logs nothing", -1, LIBUSB_LOG_CB_GLOBAL, false, 0 },
        { "errors, no callback", LIBUSB_LOG_LEVEL_ERROR, 0, true, 0 },
        { "errors, a global callback", LIBUSB_LOG_LEVEL_ERROR, LIBUSB_LOG_CB_GLOBAL, false, 2 },
        { "errors, the context's callback", LIBUSB_LOG_LEVEL_ERROR, LIBUSB_LOG_CB_CONTEXT, true, 2 },
        { "errors, both callbacks", LIBUSB_LOG_LEVEL_ERROR, LIBUSB_LOG_CB_GLOBAL | LIBUSB_LOG_CB_CONTEXT, false, 4 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        resetBus();
        loggedLines.clear();
        const auto id = bus().attach();
        dfusim::Fault refused;
        refused.kind = dfusim::FaultKind::OpenFails;
        refused.error = LIBUSB_ERROR_ACCESS;
        bus().inject (id, refused);

        libusb_context* context = nullptr;
        ASSERT_EQ (libusb_init (&context), 0);
        // A level of -1 leaves the option unset, which tests the default level rather than one set
        // explicitly.
        if (c.level >= 0)
        {
            ASSERT_EQ (libusb_set_option (context, LIBUSB_OPTION_LOG_LEVEL, c.level), 0);
        }
        libusb_set_log_cb (context, &keepLine, c.callbacks);
        const auto devices = listDevices (context);
        ASSERT_EQ (devices.size(), 1u);
        char node[32];
        // The device's address is padded to three digits, as in Linux device node names, so
        // address 5 gives /dev/bus/usb/001/005. It is read from the device and not assumed.
        std::snprintf (node, sizeof (node), "/dev/bus/usb/001/%03u", unsigned (libusb_get_device_address (devices[0])));
        const std::string couldNotOpen = "libusb: error [get_usbfs_fd] libusb couldn't open USB device " + std::string (node) + ", errno=13\n";
        libusb_device_handle* handle = nullptr;
        // The capture surrounds the open alone, so output from the set-up or from libusb_exit
        // cannot get into the comparison.
        testing::internal::CaptureStderr();
        EXPECT_EQ (libusb_open (devices[0], &handle), LIBUSB_ERROR_ACCESS);
        const std::string standardError = testing::internal::GetCapturedStderr();
        // The global callback does not belong to this context and would stay in force for later
        // cases and tests, so both are removed before the exit.
        libusb_set_log_cb (context, nullptr, LIBUSB_LOG_CB_GLOBAL | LIBUSB_LOG_CB_CONTEXT);
        libusb_exit (context);

        EXPECT_EQ (standardError, c.onStandardError ? couldNotOpen + needsWrite : std::string());
        // Each line to every callback that takes it, the global one first.
        std::vector<std::string> expected;
        // With 4 callback lines each message is expected twice in a row: both copies of the first,
        // then both of the second. The "1 " is the error level that keepLine() puts in front.
        for (const std::string& line : { couldNotOpen, needsWrite })
            for (size_t copy = 0; copy < c.callbackLines / 2; ++copy)
                expected.push_back ("1 " + line);
        EXPECT_EQ (loggedLines, expected);
    }
}
