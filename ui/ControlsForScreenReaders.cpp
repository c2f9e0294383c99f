/*
 * Orders the panel's visible direct children by position and steps through that list, leaving
 * components under other parents to JUCE's FocusTraverser. The list is rebuilt on each call, so
 * moved or hidden controls are accounted for.
 */
#include "ControlsForScreenReaders.h"

#include <algorithm>
#include <utility>

ControlsForScreenReaders::ControlsForScreenReaders (juce::Component& panelToWalk)
    : panel (panelToWalk)
{
}

juce::Component* ControlsForScreenReaders::getDefaultComponent (juce::Component* parent)
{
    const auto all = getAllComponents (parent);
    return all.empty() ? nullptr : all.front();
}

juce::Component* ControlsForScreenReaders::getNextComponent (juce::Component* current)
{
    return neighbour (current, true);
}

juce::Component* ControlsForScreenReaders::getPreviousComponent (juce::Component* current)
{
    return neighbour (current, false);
}

std::vector<juce::Component*> ControlsForScreenReaders::getAllComponents (juce::Component* parent)
{
    if (parent != &panel)
        return juce::FocusTraverser().getAllComponents (parent);

    std::vector<juce::Component*> controls;
    // Only visibility is tested, so a disabled control stays reachable.
    for (auto* c : panel.getChildren())
        if (c->isVisible())
            controls.push_back (c);
    // The top edge decides first: x 200, y 10 precedes x 0, y 11. Controls at the same position
    // keep their child order.
    std::stable_sort (controls.begin(), controls.end(), [] (const juce::Component* a, const juce::Component* b)
    {
        return std::make_pair (a->getY(), a->getX()) < std::make_pair (b->getY(), b->getX());
    });
    return controls;
}

juce::Component* ControlsForScreenReaders::neighbour (juce::Component* current, bool next)
{
    if (current->getParentComponent() != &panel)
        return next ? juce::FocusTraverser().getNextComponent (current)
                    : juce::FocusTraverser().getPreviousComponent (current);

    const auto all = getAllComponents (&panel);
    const auto it = std::find (all.begin(), all.end(), current);
    // A hidden child is not in the list, and stepping on from end() would be undefined.
    if (it == all.end())
        return nullptr;
    // No wrapping: either end of the list gives null.
    if (next)
        return std::next (it) == all.end() ? nullptr : *std::next (it);
    return it == all.begin() ? nullptr : *std::prev (it);
}
