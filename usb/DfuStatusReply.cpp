#include "DfuStatusReply.h"

DfuStatusReply DfuStatusReply::decode (const unsigned char* bytes, int transferred)
{
    DfuStatusReply reply;
    if (transferred != replyLength)
        return reply;

    reply.status = bytes[0];
    reply.pollTimeout = int32_t (bytes[1]) | int32_t (bytes[2]) << 8 | int32_t (bytes[3]) << 16;
    reply.state = bytes[4];
    reply.stringIndex = bytes[5];
    return reply;
}
