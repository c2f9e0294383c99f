#pragma once

class FuzzedBootLoader;

// The libusb functions the engine calls, standing in for libusb in the engine
// fuzzer: one bus with the fuzzed boot loader on it (and, when the input says
// so, other devices). Every object it hands out is counted, so a run can tell
// whether the updater gave back everything it took.
// Thread: the fuzzer's one thread.
namespace FuzzedLibusb
{
// The device behind the bus for the current run; null between runs.
extern FuzzedBootLoader* device;

// Contexts, devices, handles and configuration descriptors still alive.
int liveObjects();
} // namespace FuzzedLibusb
