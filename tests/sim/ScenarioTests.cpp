// Scenario files: what they set up on the bus, when their events happen,
// and the errors that reject them.

#include "Scenario.h"
#include "SimHost.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace simtest;
using dfusim::Scenario;

namespace
{
void apply (const std::string& text)
{
    Scenario scenario;
    std::string error;
    ASSERT_TRUE (Scenario::parse (text, scenario, error)) << error;
    scenario.applyTo (dfusim::SimBus::instance());
}

std::filesystem::path scratchDir (const std::string& name)
{
    auto dir = std::filesystem::temp_directory_path()
             / ("dfusim-" + name + "-" + std::to_string (::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all (dir);
    std::filesystem::create_directories (dir);
    return dir;
}
} // namespace

using Scenarios = SimTest;

TEST_F (Scenarios, RejectsMalformedLinesWithTheirLineNumber)
{
    struct Case { const char* text; const char* error; };
    const Case cases[] = {
        { "frobnicate", "line 1: unknown command 'frobnicate'" },
        { "# comment\n\ntimescale -1", "line 3: timescale needs one number >= 0" },
        { "device a profile=f9", "line 1: unknown profile 'f9'" },
        { "device a colour=blue", "line 1: unknown device option 'colour'" },
        { "device a\ndevice a", "line 2: device 'a' defined twice" },
        { "alt a \"@x /0x0/1*1Kg\"", "line 1: unknown device 'a'" },
        { "device a\nalt a \"@x", "line 2: unterminated quote" },
        { "device a\nfault a Explode", "line 2: unknown fault kind 'Explode'" },
        { "device a\nfault a RequestFails request=Sometimes", "line 2: unknown request kind 'Sometimes'" },
        { "device a\nfault a RequestFails error=WOBBLY", "line 2: unknown libusb error 'WOBBLY'" },
        { "device a\nfault a ShortStatus length=6", "line 2: bad length '6' (0 to 5)" },
        { "device a\nfault a InitFails", "line 2: this fault belongs to the bus" },
        { "fault bus Unplug", "line 1: the bus takes only InitFails and DeviceListFails" },
        { "device a\ndetach a", "line 2: detach needs exactly one of at=<time>, request=<n> or when=<file>" },
        { "device a\ndetach a at=soon", "line 2: detach needs exactly one of at=<time>, request=<n> or when=<file>" },
        { "device a\nattach a when=", "line 2: attach needs exactly one of at=<time>, request=<n> or when=<file>" },
        { "device a\ndetach a when=go at=1s", "line 2: detach needs exactly one of at=<time>, request=<n> or when=<file>" },
        { "device a\nload a 0x08000000 /no/such/file", "line 2: cannot read '/no/such/file'" },
        { "device a state=dfuSLEEPY", "line 1: unknown DFU state 'dfuSLEEPY'" },
    };
    for (const Case& c : cases)
    {
        Scenario scenario;
        std::string error;
        EXPECT_FALSE (Scenario::parse (c.text, scenario, error)) << c.text;
        EXPECT_EQ (error, c.error) << c.text;
    }
}

TEST_F (Scenarios, DevicesTakeTheirProfileOptionsAltSettingsContentsAndFaults)
{
    apply (R"(
        timescale 0.25
        device old profile=f4 vid=0x1209 pid=0x0002 bcd=0x0100 serial="SN 1" placement=interface1 state=dfuERROR status=errFIRMWARE
        device custom poll=7 pollscaled=no
        alt custom "@Flash /0x08000000/8*1Kg" memory="@Flash /0x08000000/8*1Kg"
        alt custom "@Broken" string=none
        protect custom 0x08000400
        fill custom 0x08000000 4 0x00
        fault custom RequestFails request=GetStatus n=2 error=IO
    )");
    EXPECT_DOUBLE_EQ (bus().timeScale(), 0.25);
    const auto old = bus().deviceNamed ("old");
    const auto custom = bus().deviceNamed ("custom");
    ASSERT_NE (old, 0);
    ASSERT_NE (custom, 0);
    EXPECT_EQ (bus().snapshot (old).state, dfusim::DfuState::dfuERROR);
    EXPECT_EQ (bus().snapshot (old).status, dfusim::DfuStatus::errFIRMWARE);
    EXPECT_EQ (bus().readMemory (custom, 0x08000000, 5), (std::vector<uint8_t> { 0, 0, 0, 0, 0xFF }));
    EXPECT_TRUE (bus().readMemory (custom, 0x08002000, 1).empty()) << "8 KB of flash only";

    bus().detach (old);
    ASSERT_EQ (host.open(), 0);
    libusb_device_descriptor d {};
    libusb_get_device_descriptor (libusb_get_device (host.handle), &d);
    EXPECT_EQ (d.idVendor, 0x0483);
    ASSERT_EQ (host.command (0x21, 0x08000400), 5);
    const auto busy = host.getStatus();
    EXPECT_EQ (busy.poll, 7u);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_IO);
    EXPECT_EQ (host.getStatus().state, 5);
    EXPECT_EQ (host.dnloadAndWait (2, { 0x00 }).status, 0);
    EXPECT_EQ (bus().readMemory (custom, 0x08000400, 1), std::vector<uint8_t> { 0xFF }) << "protected";
}

TEST_F (Scenarios, DevicesComeAndGoAtRequestCountsAndTimes)
{
    apply (R"(
        device first
        device second attach=later
        detach first request=3
        attach second at=30ms
        detach second at=5s
    )");
    libusb_context* context = nullptr;
    ASSERT_EQ (libusb_init (&context), 0);
    ASSERT_EQ (host.open(), 0);
    EXPECT_EQ (host.getStatus().result, 6);
    EXPECT_EQ (host.getStatus().result, 6);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE) << "the third request finds it gone";
    EXPECT_EQ (bus().deviceNamed ("second"), 0);
    std::this_thread::sleep_for (std::chrono::milliseconds (40));
    libusb_device** list = nullptr;
    EXPECT_EQ (libusb_get_device_list (context, &list), 1) << "the second device has come";
    libusb_free_device_list (list, 1);
    EXPECT_TRUE (bus().isAttached (bus().deviceNamed ("second")));
    libusb_exit (context);
}

// A test fires an event by making its file, beside the scenario: nothing
// happens before, however often the bus is entered; events that wait for the
// same file happen together, in the file's order.
TEST_F (Scenarios, DevicesComeAndGoOnceTheFileTheyWaitForExists)
{
    const auto dir = scratchDir ("when");
    std::ofstream (dir / "s.txt") << "device first\n"
                                     "device second attach=later\n"
                                     "attach second when=swap\n"
                                     "detach first when=swap\n"
                                     "detach second when=events/gone\n";
    Scenario scenario;
    std::string error;
    ASSERT_TRUE (Scenario::load ((dir / "s.txt").string(), scenario, error)) << error;
    scenario.applyTo (bus());
    libusb_context* context = nullptr;
    ASSERT_EQ (libusb_init (&context), 0);
    auto attachedNames = [&] {
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list (context, &list);
        libusb_free_device_list (list, 1);
        std::string names;
        for (const char* name : { "first", "second" })
            if (bus().isAttached (bus().deviceNamed (name)))
                names += names.empty() ? name : std::string (" ") + name;
        return std::to_string (count) + ": " + names;
    };
    for (int look = 0; look < 3; ++look)
        EXPECT_EQ (attachedNames(), "1: first") << "look " << look;
    std::ofstream (std::filesystem::current_path() / "swap").close(); // not beside the scenario: not its file
    EXPECT_EQ (attachedNames(), "1: first");
    std::filesystem::remove (std::filesystem::current_path() / "swap");
    std::ofstream (dir / "swap").close();
    EXPECT_EQ (attachedNames(), "1: second");
    std::filesystem::create_directory (dir / "events");
    std::ofstream (dir / "events" / "gone").close();
    EXPECT_EQ (attachedNames(), "0: ");
    std::filesystem::remove (dir / "swap");
    EXPECT_EQ (attachedNames(), "0: ") << "an event happens once";
    libusb_exit (context);
    std::filesystem::remove_all (dir);
}

TEST_F (Scenarios, DeviceReattachedByNameIsANewDeviceWithItsSetup)
{
    apply (R"(
        device inst
        fill inst 0x08000000 2 0x11
        detach inst request=1
        attach inst request=2
    )");
    const auto first = bus().deviceNamed ("inst");
    bus().writeMemory (first, 0x08000000, { 0x22 });
    ASSERT_EQ (host.open(), 0);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE) << "the old handle stays dead";
    const auto second = bus().deviceNamed ("inst");
    EXPECT_NE (second, first);
    EXPECT_EQ (bus().readMemory (second, 0x08000000, 2), (std::vector<uint8_t> { 0x11, 0x11 }));
}

TEST_F (Scenarios, LoadReadsFilesBesideTheScenario)
{
    const auto dir = scratchDir ("load");
    std::ofstream (dir / "old.bin", std::ios::binary) << "OLD!";
    std::ofstream (dir / "s.txt") << "device v\nload v 0x08000100 old.bin\n";
    Scenario scenario;
    std::string error;
    ASSERT_TRUE (Scenario::load ((dir / "s.txt").string(), scenario, error)) << error;
    scenario.applyTo (bus());
    EXPECT_EQ (bus().readMemory (bus().deviceNamed ("v"), 0x08000100, 4), (std::vector<uint8_t> { 'O', 'L', 'D', '!' }));
    EXPECT_FALSE (Scenario::load ((dir / "missing.txt").string(), scenario, error));
    std::filesystem::remove_all (dir);
}

#ifndef _WIN32
TEST_F (Scenarios, FirstInitReadsTheEnvironmentWhenAskedTo)
{
    const auto dir = scratchDir ("env");
    std::ofstream (dir / "s.txt") << "timescale 0\ndevice board profile=l4\n";
    setenv ("DFUSIM_SCENARIO", (dir / "s.txt").c_str(), 1);
    setenv ("DFUSIM_TRACE", (dir / "trace.txt").c_str(), 1);
    setenv ("DFUSIM_OUT", (dir / "out").c_str(), 1);
    bus().useEnvironmentAtFirstInit (true);

    ASSERT_EQ (host.open(), 0);
    EXPECT_EQ (host.commandAndWait (0x21, 0x08000000).state, 5);
    host.close();
    unsetenv ("DFUSIM_SCENARIO");
    unsetenv ("DFUSIM_TRACE");
    unsetenv ("DFUSIM_OUT");

    std::ifstream trace (dir / "trace.txt");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline (trace, line))
        lines.push_back (line);
    ASSERT_GE (lines.size(), 4u);
    EXPECT_EQ (lines[0], "board OPEN -> 0");
    EXPECT_EQ (lines[3], "board DNLOAD wValue=0 wIndex=0 len=5 data=21 00 00 00 08 -> 5");
    EXPECT_EQ (std::filesystem::file_size (dir / "out" / "board-08000000.bin"), 256u * 2048u) << "dumped at libusb_exit";

    resetBus();
    bus().useEnvironmentAtFirstInit (true);
    setenv ("DFUSIM_SCENARIO", (dir / "nonexistent.txt").c_str(), 1);
    libusb_context* context = nullptr;
    EXPECT_EQ (libusb_init (&context), LIBUSB_ERROR_OTHER) << "a broken scenario fails loudly";
    unsetenv ("DFUSIM_SCENARIO");
    std::filesystem::remove_all (dir);
}

TEST_F (Scenarios, WithoutAScenarioTheEnvironmentGivesOneDefaultInstrument)
{
    unsetenv ("DFUSIM_SCENARIO");
    bus().useEnvironmentAtFirstInit (true);
    ASSERT_EQ (host.open(), 0);
    EXPECT_EQ (bus().attachedDevices().size(), 1u);
    unsigned char text[128];
    EXPECT_EQ (libusb_get_string_descriptor_ascii (host.handle, 4, text, sizeof (text)), 39);
}
#endif

TEST_F (Scenarios, TimedUnplugEndsATransferTheDeviceHoldsOff)
{
    auto profile = dfusim::DeviceProfile::defaults();
    profile.timing.massEraseMs = 60000; // only the scheduled unplug can end the wait
    const auto id = bus().attach (profile);
    ASSERT_EQ (host.open(), 0); // the scenario clock starts at this libusb_init
    bus().scheduleAt (std::chrono::milliseconds (150), [id] (dfusim::SimBus& b) { b.detach (id); });
    bus().setTimeScale (1.0);
    ASSERT_EQ (host.dnload (0, { 0x41 }), 1);
    ASSERT_EQ (host.getStatus().state, 4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (30));
    EXPECT_FALSE (bus().isAttached (id));
}

TEST_F (Scenarios, AnUnplugWaitingForAFileEndsATransferTheDeviceHoldsOff)
{
    const auto dir = scratchDir ("when-held");
    auto profile = dfusim::DeviceProfile::defaults();
    profile.timing.massEraseMs = 60000; // only the unplug can end the wait
    const auto id = bus().attach (profile);
    ASSERT_EQ (host.open(), 0);
    bus().scheduleWhenFileExists ((dir / "unplug").string(), [id] (dfusim::SimBus& b) { b.detach (id); });
    bus().setTimeScale (1.0);
    ASSERT_EQ (host.dnload (0, { 0x41 }), 1);
    ASSERT_EQ (host.getStatus().state, 4);
    // The file comes once the next status request has entered the bus, which
    // then holds it off for the whole erase.
    const auto transfers = bus().apiCallCount ("libusb_control_transfer");
    std::thread test ([&] {
        while (bus().apiCallCount ("libusb_control_transfer") == transfers)
            std::this_thread::yield();
        std::ofstream (dir / "unplug").close();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (30));
    test.join();
    EXPECT_FALSE (bus().isAttached (id));
    std::filesystem::remove_all (dir);
}
