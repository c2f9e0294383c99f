// Found before the real jpeglib.h when building for Windows. JUCE includes
// jpeglib.h inside its own namespace; the Windows build of libjpeg types
// `boolean` as unsigned char and leaves the typedef out when <rpcndr.h> came
// first, as it always does in JUCE, so the namespace would lack the name that
// JUCE's loader uses. Pointing it at the global one is the same type.
#pragma GCC system_header
#include_next <jpeglib.h>

#ifdef __RPCNDR_H__
using ::boolean;
#endif
