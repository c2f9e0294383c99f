/*
 * Checks how the six-byte DFU status reply is decoded, without a bus or an updater: a table pairs
 * raw bytes and a transfer result with the expected fields, and one test runs every row through
 * DfuStatusReply::decode.
 */
#include "DfuStatusReply.h"

#include <gtest/gtest.h>

namespace
{
struct ReplyCase
{
    const char* name;
    unsigned char bytes[6];
    int transferred;
    int32_t status, pollTimeout, state;
    uint8_t stringIndex;
};

// The poll time has its lowest byte first: 10 27 00 is 0x10 + 0x27 * 256 = 16 + 9984 = 10000. The
// last three rows keep plausible bytes in the buffer, so a decoder that ignored the count would
// give 100 instead of 1000.
const ReplyCase replies[] = {
    //                     bStatus  bwPollTimeout     bState iString
    { "idle, 100 ms",      { 0x00,  0x64, 0x00, 0x00, 0x02,  0x00 }, 6, 0, 100, 2, 0 },
    { "10000 ms",          { 0x00,  0x10, 0x27, 0x00, 0x05,  0x00 }, 6, 0, 10000, 5, 0 },
    { "largest poll",      { 0x00,  0xFF, 0xFF, 0xFF, 0x04,  0x00 }, 6, 0, 16777215, 4, 0 },
    { "third poll byte",   { 0x00,  0x00, 0x00, 0x01, 0x04,  0x00 }, 6, 0, 65536, 4, 0 },
    { "error reply",       { 0x04,  0x00, 0x00, 0x00, 0x0A,  0x00 }, 6, 4, 0, 10, 0 },
    { "status string",     { 0x00,  0x00, 0x00, 0x00, 0x02,  0x07 }, 6, 0, 0, 2, 7 },
    // Anything but six bytes reads as "no valid reply", whatever the buffer holds.
    { "five bytes",        { 0x00,  0x64, 0x00, 0x00, 0x02,  0x00 }, 5, 14, 1000, 10, 0 },
    { "no bytes",          { 0x00,  0x64, 0x00, 0x00, 0x02,  0x09 }, 0, 14, 1000, 10, 0 },
    { "stalled",           { 0x00,  0x64, 0x00, 0x00, 0x02,  0x09 }, -9, 14, 1000, 10, 0 },
};
} // namespace

TEST (DfuStatusReply, SixBytesDecodeToStatusLittleEndian24BitPollStateAndStringAnythingElseToTheFallback)
{
    for (const ReplyCase& c : replies)
    {
        SCOPED_TRACE (c.name);
        const DfuStatusReply reply = DfuStatusReply::decode (c.bytes, c.transferred);
        EXPECT_EQ (reply.status, c.status);
        EXPECT_EQ (reply.pollTimeout, c.pollTimeout);
        EXPECT_EQ (reply.state, c.state);
        EXPECT_EQ (reply.stringIndex, c.stringIndex);
    }
}
