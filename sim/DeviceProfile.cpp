#include "DeviceProfile.h"

#include <algorithm>
#include <cctype>

namespace dfusim
{
namespace
{
FlashTiming makeTiming (double eraseBaseMs, double eraseMsPerKiB, double programMsPerKiB, double massEraseMs)
{
    FlashTiming t;
    t.eraseBaseMs = eraseBaseMs;
    t.eraseMsPerKiB = eraseMsPerKiB;
    t.programMsPerKiB = programMsPerKiB;
    t.massEraseMs = massEraseMs;
    return t;
}

std::vector<AltSetting> alts (std::initializer_list<const char*> layouts)
{
    std::vector<AltSetting> out;
    for (const char* layout : layouts)
        out.push_back (AltSetting { layout, {}, false });
    return out;
}
} // namespace

DeviceProfile DeviceProfile::defaults()
{
    return f0();
}

DeviceProfile DeviceProfile::f0()
{
    DeviceProfile p;
    p.family = "F0";
    p.bcdDevice = 0x2200;
    p.serial = "FFFFFFFEFFFF"; // the same on every F0 board
    p.altSettings = alts ({ "@Internal Flash  /0x08000000/064*0002Kg",
                            "@Option Bytes  /0x1FFFF800/01*016 e" });
    // 2 KB page erase about 30 ms, programming about 25 ms per 2 KB.
    p.timing = makeTiming (20.0, 5.0, 12.5, 40.0);
    return p;
}

DeviceProfile DeviceProfile::f1()
{
    DeviceProfile p;
    p.family = "F1";
    p.bcdDevice = 0x2000;
    p.serial = "8D7F55825049";
    p.altSettings = alts ({ "@Internal Flash  /0x08000000/128*002Kg",
                            "@Option Bytes  /0x1FFFF800/01*016 g" });
    // Page erase 20-40 ms; half-word programming about 55 ms per 2 KB.
    p.timing = makeTiming (20.0, 5.0, 27.5, 40.0);
    return p;
}

DeviceProfile DeviceProfile::f4 (bool errFirmwareFirst)
{
    DeviceProfile p;
    p.family = "F4";
    p.bcdDevice = 0x2200;
    p.serial = "336A38723133";
    p.altSettings = alts ({ "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
                            "@Option Bytes  /0x1FFFC000/01*016 e",
                            "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                            "@Device Feature/0xFFFF0000/01*004 e" });
    // 16 KB about 0.5 s, 64 KB about 1.2 s, 128 KB about 2 s; 16 ms per 2 KB; mass erase 8 s.
    p.timing = makeTiming (300.0, 13.5, 8.0, 8000.0);
    if (errFirmwareFirst)
    {
        p.initialState = DfuState::dfuERROR;
        p.initialStatus = DfuStatus::errFIRMWARE;
    }
    return p;
}

DeviceProfile DeviceProfile::l4 (bool statusStallsDuringErase)
{
    DeviceProfile p;
    p.family = "L4";
    p.bcdDevice = 0x2200;
    p.serial = "206B36825548";
    p.altSettings = alts ({ "@Internal Flash  /0x08000000/0256*0002Kg",
                            "@Option Bytes  /0x1FFF7800/01*040 e",
                            "@OTP Memory  /0x1FFF7000/01*0001Ke" });
    // Page erase about 22 ms (max 24.5), about 23 ms per 2 KB of double words.
    p.timing = makeTiming (12.0, 5.0, 11.5, 22.0);
    p.stallsStatusDuringErase = statusStallsDuringErase;
    if (statusStallsDuringErase)
        p.pollTimeoutMs = 10; // shorter than a page erase: the next request comes too early
    return p;
}

DeviceProfile DeviceProfile::h7 (bool revisionV)
{
    DeviceProfile p;
    p.family = "H7";
    p.bcdDevice = 0x0200;
    p.serial = "3A5B35783439";
    p.altSettings = alts ({ "@Internal Flash   /0x08000000/16*128Kg",
                            "@Option Bytes   /0x5200201C/01*128 e" });
    // 128 KB sector about 2 s; flash-word programming about 4 ms per 2 KB.
    p.timing = makeTiming (200.0, 14.0, 2.0, 4000.0);
    p.transferSize = 1024;
    if (revisionV)
        p.staysBusyErasingFrom = 0x08100000; // sector 8: the second bank
    return p;
}

DeviceProfile DeviceProfile::g4()
{
    DeviceProfile p;
    p.family = "G4";
    p.bcdDevice = 0x0200;
    p.serial = "2059335E4E43";
    p.altSettings = alts ({ "@Internal Flash  /0x08000000/64*02Kg",
                            "@Option Bytes   /0x1FFF7800/01*048 e/0x1FFFF800/01*048 e" });
    // 2 KB page erase about 22 ms, about 25 ms per 2 KB.
    p.timing = makeTiming (12.0, 5.0, 12.5, 22.0);
    p.transferSize = 1024;
    return p;
}

DeviceProfile DeviceProfile::f7 (bool busyReplies)
{
    DeviceProfile p;
    p.family = "F7";
    p.bcdDevice = 0x2200;
    p.serial = "3276385B3436";
    p.altSettings = alts ({ "@Internal Flash  /0x08000000/04*032Kg,01*128Kg,03*256Kg",
                            "@Option Bytes  /0x1FFF0000/01*032 e" });
    // A 32 KB sector about 350 ms, 104 ms reported per 2 KB written.
    p.timing = makeTiming (100.0, 8.0, 20.0, 8000.0);
    p.answersBusyWhileWorking = busyReplies;
    return p;
}

DeviceProfile DeviceProfile::l0()
{
    DeviceProfile p;
    p.family = "L0";
    p.bcdDevice = 0x0200; // unconfirmed
    p.serial = "3473336B3339";
    // The L072/L073 ROM writes the size of its 128-byte pages without a unit.
    p.altSettings = alts ({ "@Internal Flash /0x08000000/1536*128g" });
    // Page erase 3.2 ms; a half page (64 bytes) programmed in 3.2 ms, about
    // 51 ms per KiB; a mass erase of all 1536 pages about 5 s.
    p.timing = makeTiming (3.2, 0.0, 51.2, 5000.0);
    return p;
}

DeviceProfile DeviceProfile::readOnlyFirst()
{
    // A boot loader of its own on an F1-class part that answers as 0483:DF11
    // and lists its own 12 KB as read-only: the first writable page is
    // 0x08003000, not the start of the flash.
    DeviceProfile p = f1();
    p.family = "read-only first";
    p.serial = "5D8E34715137";
    p.altSettings = alts ({ "@Internal Flash  /0x08000000/12*001Ka,116*001Kg" });
    p.timing = makeTiming (20.0, 10.0, 27.5, 40.0);
    return p;
}

DeviceProfile DeviceProfile::wedged()
{
    DeviceProfile p = f0();
    p.initialState = DfuState::dfuERROR;
    p.initialStatus = DfuStatus::errUNKNOWN;
    p.clearStatusKeepsError = true;
    return p;
}

DeviceProfile DeviceProfile::readProtectedF0()
{
    DeviceProfile p = f0();
    p.readProtected = true;
    return p;
}

bool DeviceProfile::byName (const std::string& name, DeviceProfile& out)
{
    std::string key = name;
    std::transform (key.begin(), key.end(), key.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    if (key == "default") out = defaults();
    else if (key == "f0") out = f0();
    else if (key == "f1") out = f1();
    else if (key == "f4") out = f4();
    else if (key == "f4-errfirmware") out = f4 (true);
    else if (key == "l4") out = l4();
    else if (key == "l4-stall") out = l4 (true);
    else if (key == "h7") out = h7();
    else if (key == "h7-revv") out = h7 (true);
    else if (key == "g4") out = g4();
    else if (key == "f7") out = f7();
    else if (key == "f7-busy") out = f7 (true);
    else if (key == "l0") out = l0();
    else if (key == "read-only-first") out = readOnlyFirst();
    else if (key == "wedged") out = wedged();
    else if (key == "read-protected") out = readProtectedF0();
    else return false;
    return true;
}

} // namespace dfusim
