#include "Scenario.h"

#include "FlashFile.h"
#include "SimBus.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace dfusim
{
namespace
{
struct DeviceDefinition
{
    std::string name;
    DeviceProfile profile;
    bool customAlts = false;
    std::vector<Fault> faults;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> contents;
    std::string flashFile; // the file that keeps its flash across runs; empty: none
    int flashLine = 0;
};

// Splits a line into words; "..." keeps spaces (with \" and \\ inside) and
// '#' outside quotes starts a comment. key="a b" stays one word.
bool splitWords (const std::string& line, std::vector<std::string>& words, std::string& error)
{
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (quoted)
        {
            if (c == '\\' && i + 1 < line.size())
                word += line[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
            continue;
        }
        if (c == '#')
            break;
        if (std::isspace (static_cast<unsigned char> (c)))
        {
            if (inWord)
                words.push_back (word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '"')
            quoted = true;
        else
            word += c;
    }
    if (quoted)
    {
        error = "unterminated quote";
        return false;
    }
    if (inWord)
        words.push_back (word);
    return true;
}

bool parseNumber (const std::string& text, unsigned long long max, unsigned long long& out)
{
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    out = std::strtoull (text.c_str(), &end, 0);
    return *end == '\0' && out <= max;
}

bool parseBool (const std::string& text, bool& out)
{
    if (text == "yes" || text == "true" || text == "1" || text == "on") out = true;
    else if (text == "no" || text == "false" || text == "0" || text == "off") out = false;
    else return false;
    return true;
}

// "500", "500ms" or "1.5s" -> milliseconds.
bool parseTime (const std::string& text, long long& ms)
{
    char* end = nullptr;
    const double value = std::strtod (text.c_str(), &end);
    const std::string unit = end;
    if (end == text.c_str() || value < 0)
        return false;
    if (unit.empty() || unit == "ms") ms = static_cast<long long> (value);
    else if (unit == "s") ms = static_cast<long long> (value * 1000.0);
    else return false;
    return true;
}

// Splits key=value words; a word without '=' is returned as a positional word.
void splitOptions (const std::vector<std::string>& words, size_t from, std::map<std::string, std::string>& options,
                   std::vector<std::string>& positional)
{
    for (size_t i = from; i < words.size(); ++i)
    {
        const size_t eq = words[i].find ('=');
        if (eq == std::string::npos)
            positional.push_back (words[i]);
        else
            options[words[i].substr (0, eq)] = words[i].substr (eq + 1);
    }
}
} // namespace

struct Scenario::Step
{
    enum class Kind { TimeScale, Attach, Detach, BusFault } kind = Kind::TimeScale;
    double scale = 1.0;
    std::shared_ptr<DeviceDefinition> device;
    std::string name;
    bool atStart = true;
    bool byRequest = false;
    long long ms = 0;
    int request = 0;
    std::string whenFile; // not empty: when this file exists
    Fault fault;
};

Scenario::Scenario() = default;
Scenario::~Scenario() = default;
Scenario::Scenario (const Scenario&) = default;
Scenario& Scenario::operator= (const Scenario&) = default;

namespace
{
bool parseFaultOptions (const std::map<std::string, std::string>& options, const std::string& kind, Fault& fault,
                        std::string& error)
{
    if (! parseFaultKind (kind, fault.kind))
        return (error = "unknown fault kind '" + kind + "'"), false;
    for (const auto& [key, value] : options)
    {
        unsigned long long number = 0;
        if (key == "request")
        {
            if (! parseRequestKind (value, fault.request))
                return (error = "unknown request kind '" + value + "'"), false;
        }
        else if (key == "n" || key == "occurrence")
        {
            if (! parseNumber (value, 1000000000, number) || number == 0)
                return (error = "bad occurrence '" + value + "'"), false;
            fault.occurrence = static_cast<int> (number);
        }
        else if (key == "repeat")
        {
            if (value == "all")
                fault.repeat = 0;
            else if (! parseNumber (value, 1000000000, number))
                return (error = "bad repeat '" + value + "'"), false;
            else
                fault.repeat = static_cast<int> (number);
        }
        else if (key == "error")
        {
            if (! parseLibusbError (value, fault.error))
                return (error = "unknown libusb error '" + value + "'"), false;
        }
        else if (key == "status")
        {
            if (! parseStatus (value, fault.status))
                return (error = "unknown DFU status '" + value + "'"), false;
        }
        else if (key == "length")
        {
            if (! parseNumber (value, 5, number))
                return (error = "bad length '" + value + "' (0 to 5)"), false;
            fault.length = static_cast<int> (number);
        }
        else if (key == "string")
        {
            if (! parseNumber (value, 255, number))
                return (error = "bad string index '" + value + "'"), false;
            fault.stringIndex = static_cast<uint8_t> (number);
        }
        else
            return (error = "unknown fault option '" + key + "'"), false;
    }
    return true;
}

bool parseDeviceOptions (const std::map<std::string, std::string>& options, DeviceDefinition& device, bool& atStart,
                         std::string& error)
{
    if (options.count ("profile") != 0 && ! DeviceProfile::byName (options.at ("profile"), device.profile))
        return (error = "unknown profile '" + options.at ("profile") + "'"), false;
    DeviceProfile& p = device.profile;
    for (const auto& [key, value] : options)
    {
        unsigned long long number = 0;
        bool flag = false;
        if (key == "profile")
            continue;
        if (key == "vid" || key == "pid" || key == "bcd" || key == "transfersize" || key == "detachtimeout")
        {
            if (! parseNumber (value, 0xFFFF, number))
                return (error = "bad " + key + " '" + value + "'"), false;
            auto v = static_cast<uint16_t> (number);
            if (key == "vid") p.vendorId = v;
            else if (key == "pid") p.productId = v;
            else if (key == "bcd") p.bcdDevice = v;
            else if (key == "transfersize") p.transferSize = v;
            else p.detachTimeOut = v;
        }
        else if (key == "serial") p.serial = value;
        else if (key == "manufacturer") p.manufacturer = value;
        else if (key == "product") p.product = value;
        else if (key == "placement")
        {
            if (value == "interface0") p.placement = DfuPlacement::Interface0;
            else if (value == "interface1") p.placement = DfuPlacement::Interface1;
            else if (value == "second-alt") p.placement = DfuPlacement::SecondAltSetting;
            else if (value == "none") p.placement = DfuPlacement::None;
            else return (error = "unknown placement '" + value + "'"), false;
        }
        else if (key == "state")
        {
            if (! parseState (value, p.initialState))
                return (error = "unknown DFU state '" + value + "'"), false;
        }
        else if (key == "status")
        {
            if (! parseStatus (value, p.initialStatus))
                return (error = "unknown DFU status '" + value + "'"), false;
        }
        else if (key == "poll")
        {
            if (! parseNumber (value, 0xFFFFFF, number))
                return (error = "bad poll '" + value + "'"), false;
            p.pollTimeoutMs = static_cast<uint32_t> (number);
        }
        else if (key == "pollscaled" || key == "readprotected")
        {
            if (! parseBool (value, flag))
                return (error = "bad " + key + " '" + value + "'"), false;
            (key == "pollscaled" ? p.scalePollTimeout : p.readProtected) = flag;
        }
        else if (key == "attach")
        {
            if (value == "start") atStart = true;
            else if (value == "later") atStart = false;
            else return (error = "attach must be start or later"), false;
        }
        else
            return (error = "unknown device option '" + key + "'"), false;
    }
    return true;
}

bool parseWhen (const std::map<std::string, std::string>& options, bool& byRequest, long long& ms, int& request,
                std::string& whenFile, std::string& error)
{
    unsigned long long number = 0;
    if (options.count ("at") != 0 && parseTime (options.at ("at"), ms) && options.size() == 1)
    {
        byRequest = false;
        return true;
    }
    if (options.count ("request") != 0 && parseNumber (options.at ("request"), 1000000000, number) && number > 0
        && options.size() == 1)
    {
        byRequest = true;
        request = static_cast<int> (number);
        return true;
    }
    if (options.count ("when") != 0 && ! options.at ("when").empty() && options.size() == 1)
    {
        whenFile = options.at ("when");
        return true;
    }
    error = "needs exactly one of at=<time>, request=<n> or when=<file>";
    return false;
}

bool readFile (const std::filesystem::path& path, std::vector<uint8_t>& out)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    out.assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
    return true;
}

bool parseText (const std::string& text, const std::filesystem::path& baseDir, std::vector<Scenario::Step>& steps,
                std::string& error)
{
    std::map<std::string, std::shared_ptr<DeviceDefinition>> devices;
    std::istringstream lines (text);
    std::string line;
    int lineNumber = 0;
    auto fail = [&] (const std::string& what) {
        error = "line " + std::to_string (lineNumber) + ": " + what;
        return false;
    };
    auto resolve = [&] (const std::string& file) {
        return std::filesystem::path (file).is_absolute() ? std::filesystem::path (file) : baseDir / file;
    };
    while (std::getline (lines, line))
    {
        ++lineNumber;
        std::vector<std::string> words;
        std::string problem;
        if (! splitWords (line, words, problem))
            return fail (problem);
        if (words.empty())
            continue;
        const std::string& command = words[0];
        std::map<std::string, std::string> options;
        std::vector<std::string> positional;
        auto device = [&] (const std::string& name) -> std::shared_ptr<DeviceDefinition> {
            auto it = devices.find (name);
            return it == devices.end() ? nullptr : it->second;
        };

        if (command == "timescale")
        {
            char* end = nullptr;
            const double scale = words.size() == 2 ? std::strtod (words[1].c_str(), &end) : -1.0;
            if (words.size() != 2 || *end != '\0' || scale < 0)
                return fail ("timescale needs one number >= 0");
            Scenario::Step step;
            step.kind = Scenario::Step::Kind::TimeScale;
            step.scale = scale;
            steps.push_back (step);
        }
        else if (command == "device")
        {
            if (words.size() < 2 || words[1].find ('=') != std::string::npos)
                return fail ("device needs a name");
            if (devices.count (words[1]) != 0)
                return fail ("device '" + words[1] + "' defined twice");
            splitOptions (words, 2, options, positional);
            if (! positional.empty())
                return fail ("unexpected '" + positional[0] + "'");
            auto definition = std::make_shared<DeviceDefinition>();
            definition->name = words[1];
            definition->profile = DeviceProfile::defaults();
            bool atStart = true;
            if (! parseDeviceOptions (options, *definition, atStart, problem))
                return fail (problem);
            devices[words[1]] = definition;
            if (atStart)
            {
                Scenario::Step step;
                step.kind = Scenario::Step::Kind::Attach;
                step.device = definition;
                steps.push_back (step);
            }
        }
        else if (command == "alt" || command == "protect" || command == "fill" || command == "load"
                 || command == "flash" || command == "fault" || command == "attach" || command == "detach")
        {
            if (words.size() < 2)
                return fail (command + " needs a device name");
            splitOptions (words, 2, options, positional);
            auto definition = device (words[1]);
            const bool isBus = words[1] == "bus" && command == "fault";
            if (definition == nullptr && ! isBus)
                return fail ("unknown device '" + words[1] + "'");

            if (command == "alt")
            {
                if (positional.size() != 1)
                    return fail ("alt needs one layout string");
                if (! definition->customAlts)
                    definition->profile.altSettings.clear();
                definition->customAlts = true;
                AltSetting alt;
                alt.layout = positional[0];
                for (const auto& [key, value] : options)
                {
                    if (key == "memory")
                        alt.memoryLayout = value;
                    else if (key == "string" && (value == "none" || value == "no"))
                        alt.noString = true;
                    else
                        return fail ("unknown alt option '" + key + "'");
                }
                definition->profile.altSettings.push_back (alt);
            }
            else if (command == "protect")
            {
                unsigned long long address = 0;
                if (positional.size() != 1 || ! options.empty() || ! parseNumber (positional[0], 0xFFFFFFFF, address))
                    return fail ("protect needs one address");
                definition->profile.writeProtected.push_back (static_cast<uint32_t> (address));
            }
            else if (command == "fill")
            {
                unsigned long long address = 0, length = 0, value = 0;
                if (positional.size() != 3 || ! options.empty() || ! parseNumber (positional[0], 0xFFFFFFFF, address)
                    || ! parseNumber (positional[1], 64u << 20, length) || ! parseNumber (positional[2], 0xFF, value))
                    return fail ("fill needs address, length and byte value");
                definition->contents.emplace_back (static_cast<uint32_t> (address),
                                                   std::vector<uint8_t> (length, static_cast<uint8_t> (value)));
            }
            else if (command == "load")
            {
                unsigned long long address = 0;
                std::vector<uint8_t> bytes;
                if (positional.size() != 2 || ! options.empty() || ! parseNumber (positional[0], 0xFFFFFFFF, address))
                    return fail ("load needs an address and a file");
                const std::filesystem::path file = resolve (positional[1]);
                if (! readFile (file, bytes))
                    return fail ("cannot read '" + file.string() + "'");
                definition->contents.emplace_back (static_cast<uint32_t> (address), std::move (bytes));
            }
            else if (command == "flash")
            {
                if (positional.size() != 1 || ! options.empty())
                    return fail ("flash needs one file");
                if (! definition->flashFile.empty())
                    return fail ("the flash of '" + words[1] + "' is kept in a file already");
                definition->flashFile = resolve (positional[0]).string();
                definition->flashLine = lineNumber;
            }
            else if (command == "fault")
            {
                Fault fault;
                if (positional.size() != 1)
                    return fail ("fault needs one kind");
                if (! parseFaultOptions (options, positional[0], fault, problem))
                    return fail (problem);
                const bool busKind = fault.kind == FaultKind::InitFails || fault.kind == FaultKind::DeviceListFails;
                if (busKind != isBus)
                    return fail (busKind ? "this fault belongs to the bus" : "the bus takes only InitFails and DeviceListFails");
                if (isBus)
                {
                    Scenario::Step step;
                    step.kind = Scenario::Step::Kind::BusFault;
                    step.fault = fault;
                    steps.push_back (step);
                }
                else
                    definition->faults.push_back (fault);
            }
            else
            {
                Scenario::Step step;
                step.kind = command == "attach" ? Scenario::Step::Kind::Attach : Scenario::Step::Kind::Detach;
                step.device = definition;
                step.atStart = false;
                if (! positional.empty()
                    || ! parseWhen (options, step.byRequest, step.ms, step.request, step.whenFile, problem))
                    return fail (command + " " + problem);
                if (! step.whenFile.empty())
                    step.whenFile = resolve (step.whenFile).string();
                steps.push_back (step);
            }
        }
        else
            return fail ("unknown command '" + command + "'");
    }
    // A flash file is judged against the device's final layout (an `alt` may
    // follow the `flash` line), so that a bad one stops the run at its start.
    for (const auto& [name, definition] : devices)
    {
        if (definition->flashFile.empty())
            continue;
        lineNumber = definition->flashLine;
        FlashMemory::Segment flash;
        if (! FlashFile::flashOf (definition->profile, flash))
            return fail ("'" + name + "' has no flash to keep");
        std::vector<uint8_t> bytes;
        std::string problem;
        if (FlashFile::read (definition->flashFile, flash, bytes, problem) == FlashFile::ReadResult::Failed)
            return fail (problem);
    }
    return true;
}

void attachDefinition (SimBus& bus, const DeviceDefinition& definition)
{
    const DeviceId id = bus.attach (definition.profile, definition.name);
    for (const auto& [address, bytes] : definition.contents)
        bus.writeMemory (id, address, bytes);
    std::string error;
    if (! definition.flashFile.empty() && ! bus.keepFlash (id, definition.flashFile, error))
    {
        // The file went bad after the scenario was read (it is checked then).
        // An instrument with some other flash would prove nothing: it does
        // not come.
        std::fprintf (stderr, "dfusim: %s\n", error.c_str());
        bus.detach (id);
        return;
    }
    for (const Fault& fault : definition.faults)
        bus.inject (id, fault);
}
} // namespace

bool Scenario::parse (const std::string& text, Scenario& out, std::string& error)
{
    std::vector<Step> steps;
    if (! parseText (text, std::filesystem::current_path(), steps, error))
        return false;
    out.steps = std::move (steps);
    return true;
}

bool Scenario::load (const std::string& path, Scenario& out, std::string& error)
{
    std::ifstream in (path);
    if (! in)
    {
        error = "cannot read the scenario file";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<Step> steps;
    if (! parseText (text.str(), std::filesystem::path (path).parent_path(), steps, error))
        return false;
    out.steps = std::move (steps);
    return true;
}

void Scenario::applyTo (SimBus& bus) const
{
    for (const Step& step : steps)
    {
        switch (step.kind)
        {
            case Step::Kind::TimeScale: bus.setTimeScale (step.scale); break;
            case Step::Kind::BusFault: bus.inject (SimBus::kBus, step.fault); break;
            case Step::Kind::Attach:
            case Step::Kind::Detach:
            {
                std::shared_ptr<const DeviceDefinition> device = step.device;
                std::function<void (SimBus&)> action;
                if (step.kind == Step::Kind::Attach)
                    action = [device] (SimBus& b) { attachDefinition (b, *device); };
                else
                    action = [device] (SimBus& b) { b.detach (b.deviceNamed (device->name)); };
                if (step.atStart)
                    action (bus);
                else if (! step.whenFile.empty())
                    bus.scheduleWhenFileExists (step.whenFile, action);
                else if (step.byRequest)
                    bus.scheduleAtRequest (step.request, action);
                else
                    bus.scheduleAt (std::chrono::milliseconds (step.ms), action);
                break;
            }
        }
    }
}

} // namespace dfusim
