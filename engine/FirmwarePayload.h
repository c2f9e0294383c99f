#pragma once

#include <cstdint>

// The one firmware image the program carries, compiled in as read-only data,
// and the version it installs. Byte 0 goes to the first writable flash address.
extern const unsigned char* const firmwareImage;
extern const uint32_t firmwareImageSize;
extern const char* const firmwareVersion;
