#pragma once

#include <cstdint>

// The one firmware image the program carries, compiled in as read-only data,
// and the version it installs. Byte 0 goes to the first writable flash
// address, which must be the one the image is linked to run from.
extern const unsigned char* const firmwareImage;
extern const uint32_t firmwareImageSize;
extern const char* const firmwareVersion;
// Where the image runs from: the start of the STM32's internal flash.
constexpr uint32_t firmwareImageAddress = 0x08000000;
