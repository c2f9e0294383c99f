/*
 * Exposes the embedded image and its version as typed constants, and stops the build when the
 * image's size differs.
 */
#include "FirmwarePayload.h"

#include "VeltaroBinaryData.h"
#include "VeltaroVersion.h"

static_assert (VeltaroBinaryData::firmware_binSize == 71868,
               "the embedded firmware image must be 71868 bytes");

// Points at the embedded bytes; nothing is copied.
const unsigned char* const firmwareImage = reinterpret_cast<const unsigned char*> (VeltaroBinaryData::firmware_bin);
const uint32_t firmwareImageSize = static_cast<uint32_t> (VeltaroBinaryData::firmware_binSize);
const char* const firmwareVersion = VELTARO_FIRMWARE_VERSION;
