#include "STM32USBUpdater.h"

const char* const STM32USBUpdater::multipleInstrumentsText =
    "Multiple Veltaros detected. \nOnly one can be updated. Please remove all but one\nVeltaro and re-run the updater.";
const char* const STM32USBUpdater::driverText =
    "Cannot communicate with the Veltaro.Please check you have the correct driver installed.";
const char* const STM32USBUpdater::usbNotStartedText = "USB could not be started on this computer.";

STM32USBUpdater::STM32USBUpdater() {}
STM32USBUpdater::~STM32USBUpdater() {}
int STM32USBUpdater::dfuDetach (uint16_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int STM32USBUpdater::dfuDownload (const unsigned char*, uint16_t, uint16_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int STM32USBUpdater::dfuUpload (unsigned char*, uint16_t, uint16_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int STM32USBUpdater::dfuGetStatus() { return LIBUSB_ERROR_NOT_SUPPORTED; }
int STM32USBUpdater::dfuClearStatus() { return LIBUSB_ERROR_NOT_SUPPORTED; }
int STM32USBUpdater::dfuGetState() { return LIBUSB_ERROR_NOT_SUPPORTED; }
int STM32USBUpdater::dfuAbort() { return LIBUSB_ERROR_NOT_SUPPORTED; }
bool STM32USBUpdater::isDeviceFound() { return device != nullptr; }
int STM32USBUpdater::findDevice() { return 0; }
UpdatePhase STM32USBUpdater::stepInitialise (double&) { return UpdatePhase::Failed; }
UpdatePhase STM32USBUpdater::stepErase (double&) { return UpdatePhase::Failed; }
UpdatePhase STM32USBUpdater::stepProgram (double&) { return UpdatePhase::Failed; }
UpdatePhase STM32USBUpdater::stepTidyUp (double&) { return UpdatePhase::Failed; }
int STM32USBUpdater::readMemoryLayout() { return -1; }
int STM32USBUpdater::openDevice() { return LIBUSB_ERROR_NOT_SUPPORTED; }
int STM32USBUpdater::sendDfuseCommand (const DfuseCommand&) { return LIBUSB_ERROR_NOT_SUPPORTED; }
size_t STM32USBUpdater::sectorIndexFor (uint32_t) const { return 0; }
bool STM32USBUpdater::chooseDfuInterface() { return false; }
UpdatePhase STM32USBUpdater::bringToIdle (double&) { return UpdatePhase::Failed; }
UpdatePhase STM32USBUpdater::failWith (const char*) { return UpdatePhase::Failed; }
const char* STM32USBUpdater::verifyBlock (const unsigned char*, uint16_t) { return nullptr; }
