#include "PanelHarness.h"

#include "ProgressMirror.h"

namespace
{
template <typename T>
T& childNamed (juce::Component& parent, const char* name)
{
    for (auto* c : parent.getChildren())
        if (c->getName() == name)
            if (auto* typed = dynamic_cast<T*> (c))
                return *typed;
    throw std::runtime_error (std::string ("no child named ") + name);
}
} // namespace

PanelHarness::PanelHarness (std::unique_ptr<ScriptedUpdater> u)
    : updaterPtr (u.get())
{
    panelPtr = std::make_unique<UIComponent> (std::move (u), [this] (const juce::String& title, const juce::String& body)
    {
        const std::lock_guard<std::mutex> lock (dialogMutex);
        shownDialogs.push_back ({ title, body, std::chrono::steady_clock::now() });
    },
    [this] (const juce::String& text)
    {
        const bool onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        const std::lock_guard<std::mutex> lock (dialogMutex);
        madeAnnouncements.push_back ({ text, onMessageThread });
    });
}

PanelHarness::~PanelHarness()
{
    destroyPanel();
}

juce::TextButton& PanelHarness::button() { return childNamed<juce::TextButton> (*panelPtr, "Update Button"); }
juce::ProgressBar& PanelHarness::bar() { return childNamed<juce::ProgressBar> (*panelPtr, "Progress Bar"); }
juce::DrawableText& PanelHarness::status() { return childNamed<juce::DrawableText> (*panelPtr, "infoText"); }

bool PanelHarness::pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

bool PanelHarness::letOneCallThrough()
{
    const int held = updaterPtr->heldCalls();
    updaterPtr->allow();
    const bool reached = pumpUntil ([&] { return updaterPtr->heldCalls() > held || ! panelPtr->isThreadRunning(); });
    // Two of the mirror's ticks, so the bar shows what the worker published.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (2 * ProgressMirror::intervalMs + 10);
    return reached;
}

void PanelHarness::click()
{
    button().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}

std::vector<PanelHarness::Dialog> PanelHarness::dialogs()
{
    const std::lock_guard<std::mutex> lock (dialogMutex);
    return shownDialogs;
}

std::vector<PanelHarness::Announcement> PanelHarness::announcements()
{
    const std::lock_guard<std::mutex> lock (dialogMutex);
    return madeAnnouncements;
}

std::vector<juce::String> PanelHarness::announcedTexts()
{
    std::vector<juce::String> texts;
    for (const auto& a : announcements())
        texts.push_back (a.text);
    return texts;
}

void PanelHarness::destroyPanel (bool openGateFirst)
{
    if (panelPtr == nullptr)
        return;
    if (openGateFirst)
        updaterPtr->openGate();
    panelPtr = nullptr;
}
