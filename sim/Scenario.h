#pragma once

#include <string>
#include <vector>

// A scenario file: which devices a whole-program test finds on the simulated
// bus, when they come and go, and which faults they carry. Parsed into a list
// of steps and then applied to the bus. Format and examples: sim/README.md.
// Thread: parse anywhere; apply from the thread that sets the bus up.
namespace dfusim
{

class SimBus;

class Scenario
{
public:
    // Parses scenario text. On error returns false and sets `error` to
    // "line <n>: <what>".
    static bool parse (const std::string& text, Scenario& out, std::string& error);
    static bool load (const std::string& path, Scenario& out, std::string& error);

    // Sets the bus up: time scale, devices attached from the start, faults,
    // and the timed or counted attach/detach events.
    void applyTo (SimBus& bus) const;

    struct Step;
    ~Scenario();
    Scenario();
    Scenario (const Scenario&);
    Scenario& operator= (const Scenario&);

private:
    std::vector<Step> steps;
};

} // namespace dfusim
