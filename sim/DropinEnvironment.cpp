// Linked into the drop-in libusb-1.0.so.0 (and into test programs that want
// the same behaviour): the first libusb_init sets the bus up from
// DFUSIM_SCENARIO, DFUSIM_TRACE and DFUSIM_OUT.

#include "SimBus.h"

namespace
{
const bool environmentEnabled = [] {
    dfusim::SimBus::instance().useEnvironmentAtFirstInit (true);
    return true;
}();
} // namespace
