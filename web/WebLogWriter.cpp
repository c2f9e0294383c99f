// UpdateLogWriter in the browser: the log of the update is kept in the page,
// never on a disk (there is none to write to, and nothing is sent anywhere).
// Each text handed over goes straight to the page, which keeps the newest and
// offers it to the owner ("Save the log"); so every text counts as written
// the moment it is handed over, and no thread is started.
// Thread: the worker's one thread.

#include "UpdateLogWriter.h"

#include <emscripten.h>

EM_JS (void, webLogText, (const char* text, int length), { VeltaroPage.log(UTF8ToString(text, length)); });

UpdateLogWriter::UpdateLogWriter (UpdateLogFile fileToUse) : logFile (std::move (fileToUse)) {}

UpdateLogWriter::~UpdateLogWriter() = default;

void UpdateLogWriter::submit (std::string text)
{
    webLogText (text.data(), int (text.size()));
}

bool UpdateLogWriter::waitUntilWritten (int)
{
    return true;
}

UpdateLogFile::Result UpdateLogWriter::lastResult() const
{
    return { true, {} };
}
