// An X event that Xlib has already read into its own queue (as JUCE's
// painting does while it waits for the server) is handed to the window by
// X11EventFlusher; without it, the message loop would not see the event until
// the server sends another. Runs under an X server of its own
// (run-with-xvfb.sh).

#include <gtest/gtest.h>

#include <functional>

// Xlib's macros (None, Bool, Status ...) come after the test framework's names.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "X11EventFlusher.h"

namespace
{
// X set up as for the program: Xlib's thread support and JUCE's handlers for
// X errors (a server without a window manager refuses some of the window's
// properties) are only installed for a standalone application.
const bool standaloneApplication = []
{
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    return true;
}();

// A bare top-level window that counts what reaches it.
struct CountingWindow : juce::Component
{
    CountingWindow()
    {
        setSize (200, 100);
        addToDesktop (juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowHasCloseButton);
        setVisible (true);
    }

    ~CountingWindow() override { removeFromDesktop(); }

    void userTriedToCloseWindow() override { ++closeRequests; }

    bool keyPressed (const juce::KeyPress& key) override
    {
        if (key.isKeyCode (juce::KeyPress::returnKey))
            ++returnKeys;
        return true;
    }

    int closeRequests = 0;
    int returnKeys = 0;
};

::Display* display() { return juce::XWindowSystem::getInstance()->getDisplay(); }
auto& x11() { return *juce::X11Symbols::getInstance(); }

void runLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
}

// The window manager's request to close the window.
XEvent closeRequest (::Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    // The atoms JUCE looked up when it opened the display, which it compares with.
    const auto& atoms = juce::XWindowSystem::getInstance()->getAtoms();
    event.xclient.message_type = atoms.protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) atoms.protocolList[juce::XWindowSystemUtilities::Atoms::DELETE_WINDOW];
    event.xclient.data.l[1] = CurrentTime;
    return event;
}

// A press of Return in the window.
XEvent returnKey (::Window window)
{
    XEvent event {};
    event.xkey.type = 2; // KeyPress, a name JUCE's headers take back from Xlib
    event.xkey.display = display();
    event.xkey.window = window;
    event.xkey.root = DefaultRootWindow (display());
    event.xkey.time = CurrentTime;
    event.xkey.same_screen = True;
    event.xkey.keycode = x11().xKeysymToKeycode (display(), XK_Return);
    return event;
}

struct StrandedEvent
{
    const char* name;
    XEvent (*make) (::Window);
    int CountingWindow::*count;
};

void PrintTo (const StrandedEvent& e, std::ostream* os) { *os << e.name; }

// What a window manager does when it starts: makes the atoms of the close
// protocol known to the server, and stays connected (a server without
// clients forgets its atoms). JUCE looks them up only if they exist, once,
// when it opens the display; on a bare server they would not.
struct CloseProtocolAtoms
{
    CloseProtocolAtoms() : connection (XOpenDisplay (nullptr))
    {
        if (connection != nullptr)
        {
            XInternAtom (connection, "WM_PROTOCOLS", False);
            XInternAtom (connection, "WM_DELETE_WINDOW", False);
            XSync (connection, False);
        }
    }

    ~CloseProtocolAtoms()
    {
        if (connection != nullptr)
            XCloseDisplay (connection);
    }

    ::Display* connection;
};

class X11EventFlusherTest : public ::testing::TestWithParam<StrandedEvent>
{
protected:
    void SetUp() override
    {
        ASSERT_NE (display(), nullptr) << "no X server (DISPLAY=" << juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}) << ")";
        const auto& known = juce::XWindowSystem::getInstance()->getAtoms();
        ASSERT_NE (known.protocols, (Atom) None) << "JUCE did not find the close protocol's atoms on the server";
        ASSERT_NE (known.protocolList[juce::XWindowSystemUtilities::Atoms::DELETE_WINDOW], (Atom) None);
        window = std::make_unique<CountingWindow>();
        // Until the window is on the screen and the server has nothing more to say.
        runLoopUntil ([this] { return window->getPeer() != nullptr && window->isShowing(); }, 2000);
        runLoopUntil ([] { return false; }, 300);
        X11EventFlusher::flush();
        ASSERT_EQ (window->closeRequests + window->returnKeys, 0);
    }

    void TearDown() override { window = nullptr; }

    // Sends the event to the window and waits for the server's answer to a
    // request, as JUCE's painting does: the event arrives first, so Xlib reads
    // it into its queue, and the connection has nothing more to read.
    void strand (const StrandedEvent& e)
    {
        const auto handle = (::Window) window->getPeer()->getNativeHandle();
        XEvent event = e.make (handle);
        juce::XWindowSystemUtilities::ScopedXLock lock;
        x11().xSendEvent (display(), handle, False, NoEventMask, &event);
        x11().xSync (display(), False);
        ASSERT_GT (x11().xEventsQueued (display(), QueuedAlready), 0) << "the event did not end up in Xlib's queue";
    }

    int count (const StrandedEvent& e) const { return (*window).*(e.count); }

    CloseProtocolAtoms atoms;
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<CountingWindow> window;
};
} // namespace

TEST_P (X11EventFlusherTest, AnEventAlreadyInXlibsQueueReachesTheWindowOnTheNextFlush)
{
    const auto& e = GetParam();
    strand (e);
    ASSERT_EQ (count (e), 0);

    EXPECT_TRUE (X11EventFlusher::flush());
    EXPECT_EQ (count (e), 1);
    EXPECT_FALSE (X11EventFlusher::flush()) << "nothing is left waiting, so a second flush does nothing";
    EXPECT_EQ (count (e), 1);
}

TEST_P (X11EventFlusherTest, WhileAFlusherLivesAnEventInXlibsQueueReachesTheWindowWithNothingElseFromTheServer)
{
    const auto& e = GetParam();
    X11EventFlusher flusher;
    strand (e);

    runLoopUntil ([&] { return count (e) > 0; }, 10000);
    EXPECT_EQ (count (e), 1);
}

INSTANTIATE_TEST_SUITE_P (Events, X11EventFlusherTest,
    ::testing::Values (StrandedEvent { "CloseRequest", closeRequest, &CountingWindow::closeRequests },
                       StrandedEvent { "ReturnKey", returnKey, &CountingWindow::returnKeys }),
    [] (const auto& info) { return std::string (info.param.name); });
