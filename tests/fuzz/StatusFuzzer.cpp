// libFuzzer target: decoding of the DFU_GETSTATUS reply.
//
// Input: four bytes of the transfer's result (any int: a libusb error, a short
// count, exactly six, or more), then up to six reply bytes; a buffer the
// device did not fill stays zero, as in the request itself. Checks that a
// reply of exactly six bytes decodes field by field and that everything else
// decodes to the "no valid reply" values.

#include "DfuStatusReply.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "status fuzzer: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    int32_t transferred = DfuStatusReply::replyLength;
    if (size >= 4)
    {
        std::memcpy (&transferred, data, 4);
        data += 4;
        size -= 4;
    }
    // Small counts are the interesting ones; fold most others onto them.
    if (transferred > 64 || transferred < -64)
        transferred %= 16;

    // The decoder reads from a buffer of exactly the reply's length.
    auto* bytes = new unsigned char[DfuStatusReply::replyLength]();
    std::memcpy (bytes, data, size < 6 ? size : 6);

    const DfuStatusReply reply = DfuStatusReply::decode (bytes, transferred);
    if (transferred == DfuStatusReply::replyLength)
    {
        check (reply.status == bytes[0], "bStatus");
        check (reply.pollTimeout == (bytes[1] | bytes[2] << 8 | bytes[3] << 16), "bwPollTimeout");
        check (reply.pollTimeout >= 0 && reply.pollTimeout <= 0xFFFFFF, "bwPollTimeout out of range");
        check (reply.state == bytes[4], "bState");
        check (reply.stringIndex == bytes[5], "iString");
    }
    else
    {
        check (reply.status == 14 && reply.pollTimeout == 1000 && reply.state == 10 && reply.stringIndex == 0,
               "a reply that is not six bytes long must read as no valid reply");
    }
    delete[] bytes;
    return 0;
}
