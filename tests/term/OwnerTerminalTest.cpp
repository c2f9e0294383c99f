// Which answers to the question agree to an update: Return alone, "y" or
// "yes"; every other answer leaves the instrument as it is.

#include "OwnerTerminal.h"

#include <gtest/gtest.h>

TEST (OwnerTerminal, OnlyAnEmptyLineYOrYesAgreesToTheUpdate)
{
    struct Case { const char* answer; bool agrees; };
    const Case cases[] = {
        { "", true }, { "y", true }, { "Y", true }, { "yes", true }, { "YES", true }, { "Yes", true },
        { "  yes\t", true }, { " ", true },
        { "n", false }, { "no", false }, { "N", false }, { "NO", false }, { "nein", false },
        { "ye", false }, { "yess", false }, { "y es", false }, { "yes please", false }, { "q", false },
        { "\x1b[A", false }, { "j", false }, { "0", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (OwnerTerminal::agrees (c.answer), c.agrees) << "'" << c.answer << "'";
}
