#pragma once

#include "STM32USBUpdater.h"
#include "UpdateSession.h"

#include <memory>

// The web page's front-end: drives one UpdateSession at a time from the
// worker, turn by turn as the window's worker does (a search every poll
// interval, the click as a request, the steps, the outcome), and tells the
// page each text, the progress and the outcome as messages. After the owner
// has dismissed the outcome a fresh updater and session search again, so
// that another instrument can be updated from the same page.
// Thread: the worker's one thread; it sleeps between turns through the
// platform's sleep, which hands the worker back to its event loop.
class WebFrontEnd
{
public:
    // Runs for as long as the page is open.
    void run();

private:
    // One update from the search to the owner's OK.
    void runOnce();
    bool searchTurn();
    void updateTurns();

    std::unique_ptr<STM32USBUpdater> updater;
    std::unique_ptr<UpdateSession> session;
};
