#include "WebFrontEnd.h"

#include "FailureTexts.h"
#include "UpdateTexts.h"
#include "VeltaroVersion.h"

#include <emscripten.h>

namespace
{
// What the page asks of the worker (engine-worker.js keeps them until taken).
enum Request { none = 0, update = 1, again = 2 };

// The page's side of the messages (VeltaroPage in engine-worker.js).
EM_JS (int, webTakeRequest, (), { return VeltaroPage.takeRequest(); });
EM_JS (void, webStatus, (const char* text, int mayStart), { VeltaroPage.status(UTF8ToString(text), mayStart != 0); });
EM_JS (void, webUnavailable, (const char* text), { VeltaroPage.unavailable(UTF8ToString(text)); });
EM_JS (void, webPhase, (const char* text), { VeltaroPage.phase(UTF8ToString(text)); });
EM_JS (void, webProgress, (double value), { VeltaroPage.progress(value); });
EM_JS (void, webOutcome, (int complete, const char* title, const char* message, int notOpened),
       { VeltaroPage.outcome(complete != 0, UTF8ToString(title), UTF8ToString(message), notOpened != 0); });
EM_JS (void, webBusyElsewhere, (), { VeltaroPage.busyElsewhere(); });
// The page's lock on updating: one tab of the page at a time.
EM_ASYNC_JS (int, webTakeUpdateLock, (), { return await VeltaroPage.takeUpdateLock(); });
EM_JS (void, webReleaseUpdateLock, (), { VeltaroPage.releaseUpdateLock(); });

// The status line's words for what the search saw: the window's.
juce::String pageSearchText (SearchSight sight)
{
    if (sight == SearchSight::one)
        return juce::String (UpdateTexts::detected) + " - click Update to start...";
    return UpdateTexts::searchText (sight);
}
} // namespace

void WebFrontEnd::run()
{
    for (;;)
        runOnce();
}

void WebFrontEnd::runOnce()
{
    // The session holds a reference to the updater: it goes first.
    session.reset();
    updater = std::make_unique<STM32USBUpdater>();
    session = std::make_unique<UpdateSession> (*updater, VELTARO_VERSION, UpdateLogFile (juce::File ("/veltaro")));
    if (updater->usbStartError.isNotEmpty())
    {
        webUnavailable (updater->usbStartError.toRawUTF8());
        for (;;)
            juce::Thread::sleep (60000);
    }

    webStatus (pageSearchText (session->sight()).toRawUTF8(), 0);
    while (! searchTurn())
        juce::Thread::sleep (updater->pollIntervalMs);

    updateTurns();
    webReleaseUpdateLock();

    // The outcome stays on the page until the owner's OK.
    while (webTakeRequest() != again)
        juce::Thread::sleep (updater->pollIntervalMs);
}

bool WebFrontEnd::searchTurn()
{
    if (session->search())
        webStatus (pageSearchText (session->sight()).toRawUTF8(), session->mayStart() ? 1 : 0);

    if (webTakeRequest() != update)
        return false;
    // A click that raced the arrival of a second instrument starts nothing.
    if (session->seesSeveral() || ! session->mayStart())
        return false;
    if (webTakeUpdateLock() == 0)
    {
        webBusyElsewhere();
        return false;
    }
    return true;
}

void WebFrontEnd::updateTurns()
{
    webPhase (session->start());
    webProgress (0.0);
    while (! session->isOver())
    {
        const auto turn = session->step();
        if (turn.advance != nullptr)
            webPhase (turn.advance);
        webProgress (turn.progress);
        if (! session->isOver())
            juce::Thread::sleep (updater->pollIntervalMs);
    }
    const auto outcome = session->finish ([] { return false; });
    // The instrument was found but could not be opened: the page adds what
    // the owner's system needs (a driver, a udev rule).
    const bool notOpened = outcome.message == FailureTexts::openFailed || outcome.message == FailureTexts::noPermission;
    webOutcome (outcome.complete ? 1 : 0, outcome.title.toRawUTF8(), outcome.message.toRawUTF8(), notOpened ? 1 : 0);
}
