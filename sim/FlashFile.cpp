/*
 * Picks out the memory segment that a flash file mirrors and moves whole images of it between disk
 * and a byte vector. A caller gets the segment from a flashOf overload, then hands it to read,
 * which takes or refuses the file by the segment's length. write is given no segment and makes no
 * size check, so an image of another size is stored and then refused by the next read. No state is
 * kept between calls.
 */
#include "FlashFile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace dfusim
{

bool FlashFile::flashOf (const FlashMemory& memory, FlashMemory::Segment& flash)
{
    for (const auto& segment : memory.segments())
        if (segment.alt == 0)
        {
            flash = segment;
            return true;
        }
    return false;
}

bool FlashFile::flashOf (const DeviceProfile& profile, FlashMemory::Segment& flash)
{
    // Built the way the boot loader model builds its memory, so that a file can
    // be judged before a device of this profile exists.
    FlashMemory memory;
    if (! profile.altSettings.empty())
    {
        // Only the first alternate setting is laid out, as number 0; a non-empty `memoryLayout`
        // takes precedence over `layout`.
        const AltSetting& alt = profile.altSettings.front();
        memory.addLayout (0, alt.memoryLayout.empty() ? alt.layout : alt.memoryLayout);
    }
    return flashOf (memory, flash);
}

FlashFile::ReadResult FlashFile::read (const std::string& path, const FlashMemory::Segment& flash,
                                       std::vector<uint8_t>& bytes, std::string& error)
{
    namespace fs = std::filesystem;
    std::error_code code;
    const fs::file_status status = fs::status (path, code);
    // Tested before `code`, which may also be set for a path that does not exist; Missing leaves
    // `error` as it was.
    if (status.type() == fs::file_type::not_found)
        return ReadResult::Missing;
    if (code || status.type() != fs::file_type::regular)
    {
        error = "cannot read the flash file '" + path + "': " + (code ? code.message() : "not a regular file");
        return ReadResult::Failed;
    }
    std::ifstream in (path, std::ios::binary);
    if (! in)
    {
        error = "cannot read the flash file '" + path + "'";
        return ReadResult::Failed;
    }
    bytes.assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
    if (in.bad())
    {
        error = "cannot read the flash file '" + path + "'";
        return ReadResult::Failed;
    }
    // A 65535-byte file for a 65536-byte flash is refused, not padded. `bytes` already holds the
    // file's contents by then, so use it only after Loaded.
    if (bytes.size() != flash.length)
    {
        char address[16];
        std::snprintf (address, sizeof (address), "0x%08X", flash.address);
        error = "the flash file '" + path + "' holds " + std::to_string (bytes.size()) + " bytes, but the flash (from "
              + address + ") holds " + std::to_string (flash.length);
        return ReadResult::Failed;
    }
    return ReadResult::Loaded;
}

bool FlashFile::write (const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    // Placed beside the target, so that the rename stays within one directory.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out (temporary, std::ios::binary | std::ios::trunc);
        out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
        // Closing flushes what is still buffered, so a disk that fills up late is caught by the
        // test below, before the old file is replaced.
        out.close();
        if (! out)
        {
            std::error_code ignored;
            std::filesystem::remove (temporary, ignored);
            error = "cannot write the flash file '" + temporary + "'";
            return false;
        }
    }
    std::error_code code;
    std::filesystem::rename (temporary, path, code);
    if (code)
    {
        std::error_code ignored;
        std::filesystem::remove (temporary, ignored);
        error = "cannot replace the flash file '" + path + "': " + code.message();
        return false;
    }
    return true;
}

} // namespace dfusim
