// The owners' troubleshooting tables (README and manual page) against the
// texts the program really shows and the advice it gives with them in a
// terminal: a text or its advice changed, added or dropped in the code must be
// changed, added or dropped in both, or this fails.

#include "FailureTexts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::string readSourceFile (const std::string& relativePath)
{
    std::ifstream in (std::string (VELTARO_SOURCE_DIR) + "/" + relativePath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Line breaks and runs of spaces do not count: a table cell and a roff
// paragraph break a long text wherever they like.
std::string collapsedSpace (const std::string& text)
{
    std::string collapsed;
    for (const char c : text)
    {
        if (! std::isspace (static_cast<unsigned char> (c)))
            collapsed += c;
        else if (collapsed.empty() || collapsed.back() != ' ')
            collapsed += ' ';
    }
    return collapsed;
}

void replaceAll (std::string& text, const std::string& from, const std::string& to)
{
    for (auto at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
        text.replace (at, from.size(), to);
}

std::string trimmed (const std::string& text)
{
    const auto begin = text.find_first_not_of (' ');
    const auto end = text.find_last_not_of (' ');
    return begin == std::string::npos ? std::string() : text.substr (begin, end + 1 - begin);
}

// The README's section for owners, from its heading to the next one of its level.
std::string readmeSection()
{
    const std::string readme = readSourceFile ("README.md");
    const auto begin = readme.find ("## When an update fails");
    if (begin == std::string::npos)
        return {};
    const auto end = readme.find ("\n## ", begin + 1);
    return readme.substr (begin, end - begin);
}

std::string readmeTable()
{
    return collapsedSpace (readmeSection());
}

// The escapes the manual page uses, turned back into their characters.
std::string unescapedRoff (std::string text)
{
    replaceAll (text, "\\-", "-");
    replaceAll (text, "\\&", "");
    return text;
}

std::string manualSection()
{
    const std::string page = readSourceFile ("packaging/veltaro-firmware-updater.1");
    const auto begin = page.find (".SH DIAGNOSTICS");
    if (begin == std::string::npos)
        return {};
    const auto end = page.find ("\n.SH ", begin + 1);
    return page.substr (begin, end - begin);
}

// The manual page's DIAGNOSTICS section as running text: roff requests
// dropped, the escapes it uses turned back into their characters.
std::string manualDiagnostics()
{
    std::istringstream lines (manualSection());
    std::string text, line;
    while (std::getline (lines, line))
        if (line.rfind (".", 0) != 0)
            text += line + "\n";
    return collapsedSpace (unescapedRoff (text));
}

// One entry of a troubleshooting table: the text it quotes (without the
// quotes and the words after them) and what it tells the owner to do.
struct Advice
{
    std::string quoted;
    std::string advice;
};

std::string quotedIn (const std::string& text)
{
    const auto open = text.find ('"');
    const auto close = text.rfind ('"');
    return open == std::string::npos || close == open ? std::string() : collapsedSpace (text.substr (open + 1, close - open - 1));
}

// The README's rows: the quoted text in the first cell, the advice in the last.
std::vector<Advice> readmeAdvice()
{
    std::vector<Advice> rows;
    std::istringstream lines (readmeSection());
    std::string line;
    while (std::getline (lines, line))
    {
        if (line.rfind ("| \"", 0) != 0)
            continue;
        std::vector<std::string> cells;
        std::istringstream cellText (line.substr (1));
        for (std::string cell; std::getline (cellText, cell, '|');)
            cells.push_back (cell);
        rows.push_back ({ quotedIn (cells.front()), cells.size() == 4 ? trimmed (collapsedSpace (cells.back())) : "(not four cells)" });
    }
    return rows;
}

// The manual page's entries: .TP, the quoted text, then what happened, whether
// anything was erased ("Nothing erased." or "Erased.") and the advice.
std::vector<Advice> manualAdvice()
{
    std::vector<Advice> entries;
    std::istringstream lines (unescapedRoff (manualSection()));
    std::string line;
    bool tagNext = false;
    while (std::getline (lines, line))
    {
        if (line == ".TP")
            tagNext = true;
        else if (tagNext)
        {
            entries.push_back ({ quotedIn (line), {} });
            tagNext = false;
        }
        else if (! entries.empty() && line.rfind (".", 0) != 0)
            entries.back().advice += line + "\n";
    }
    for (auto& entry : entries)
    {
        const std::string paragraph = collapsedSpace (entry.advice);
        entry.advice = "(says neither \"Nothing erased.\" nor \"Erased.\")";
        for (const char* said : { "Nothing erased. ", " Erased. " })
            if (const auto at = paragraph.find (said); at != std::string::npos)
            {
                entry.advice = trimmed (paragraph.substr (at + std::strlen (said)));
                break;
            }
    }
    return entries;
}

// The texts an owner can read. The multiple-instruments text is carried by the
// engine but never shown: while several are attached the status line says so
// in its own words, and the update cannot be started.
std::set<std::string> shownTexts()
{
    std::set<std::string> texts;
    for (const auto& entry : FailureTexts::all)
        if (std::string (entry.text) != FailureTexts::multipleInstruments)
            texts.insert (collapsedSpace (entry.text));
    return texts;
}

// Every "Guru meditation 0x<hex digits>." in the document.
std::set<std::string> codedTextsIn (const std::string& document)
{
    static const std::string prefix = "Guru meditation 0x";
    std::set<std::string> codes;
    for (auto at = document.find (prefix); at != std::string::npos; at = document.find (prefix, at + 1))
    {
        auto end = at + prefix.size();
        while (end < document.size() && std::isxdigit (static_cast<unsigned char> (document[end])))
            ++end;
        if (end > at + prefix.size() && end < document.size() && document[end] == '.')
            codes.insert (document.substr (at, end + 1 - at));
    }
    return codes;
}

// The window's notice while several instruments are attached stands for the
// engine's multiple-instruments text in the tables, with its advice.
const char* const severalNotice = "Several Veltaros attached - remove all but one";

// The advice the code gives with the text a table entry quotes; nullptr for
// a text the program does not end with.
const char* adviceForQuoted (const std::string& quoted)
{
    if (quoted == severalNotice)
        return FailureTexts::adviceFor (FailureTexts::multipleInstruments);
    for (const auto& entry : FailureTexts::all)
        if (quoted == collapsedSpace (entry.text))
            return entry.advice;
    return nullptr;
}

struct Document
{
    const char* name;
    std::string (*section)();
    std::vector<Advice> (*entries)();
};

void PrintTo (const Document& document, std::ostream* out)
{
    *out << document.name;
}

class TroubleshootingTable : public ::testing::TestWithParam<Document>
{
};
} // namespace

TEST_P (TroubleshootingTable, QuotesEveryTextTheProgramCanEndWithExactly)
{
    const std::string section = GetParam().section();
    ASSERT_FALSE (section.empty()) << GetParam().name << " has no troubleshooting section";
    for (const std::string& text : shownTexts())
        EXPECT_NE (section.find ("\"" + text + "\""), std::string::npos)
            << GetParam().name << " does not quote: " << text;
}

TEST_P (TroubleshootingTable, NamesNoCodeThatTheProgramDoesNotHave)
{
    const std::set<std::string> known = shownTexts();
    for (const std::string& code : codedTextsIn (GetParam().section()))
        EXPECT_EQ (known.count (code), 1u) << GetParam().name << " lists an unknown text: " << code;
}

TEST_P (TroubleshootingTable, SaysForEveryCodeWhetherTheFirmwareMayBeErased)
{
    // A coded text's first digit names its phase: only erasing (3) and
    // programming (4) can have touched the flash.
    const std::string section = GetParam().section();
    for (const std::string& code : codedTextsIn (section))
    {
        const auto at = section.find (code);
        const auto next = section.find ("\"Guru meditation", at + code.size());
        const std::string entry = section.substr (at, next == std::string::npos ? std::string::npos : next - at);
        const char phase = code[std::string ("Guru meditation 0x").size()];
        const bool saysErased = entry.find ("| Yes |") != std::string::npos || entry.find (" Erased.") != std::string::npos;
        const bool saysUntouched = entry.find ("| No |") != std::string::npos || entry.find ("Nothing erased.") != std::string::npos;
        EXPECT_EQ (saysErased, phase == '3' || phase == '4') << GetParam().name << ": " << code;
        EXPECT_EQ (saysUntouched, phase == '2') << GetParam().name << ": " << code;
    }
}

TEST_P (TroubleshootingTable, GivesEachTextExactlyTheAdviceTheProgramGivesWithIt)
{
    const std::vector<Advice> entries = GetParam().entries();
    std::set<std::string> quoted;
    for (const Advice& entry : entries)
    {
        quoted.insert (entry.quoted);
        const char* advice = adviceForQuoted (entry.quoted);
        if (advice == nullptr)
            ADD_FAILURE() << GetParam().name << " has an entry for a text the program does not end with: " << entry.quoted;
        else
            EXPECT_EQ (entry.advice, collapsedSpace (advice)) << GetParam().name << ", the entry for: " << entry.quoted;
    }
    for (const std::string& text : shownTexts())
        EXPECT_EQ (quoted.count (text), 1u) << GetParam().name << " needs exactly one entry for: " << text;
    EXPECT_EQ (quoted.count (severalNotice), 1u) << GetParam().name << " needs exactly one entry for: " << severalNotice;
}

TEST (FailureAdvice, EveryTextHasAdviceThatReadsRightInTheWindowAndInATerminal)
{
    for (const auto& entry : FailureTexts::all)
    {
        ASSERT_NE (entry.advice, nullptr) << entry.id;
        const std::string advice = entry.advice;
        EXPECT_FALSE (advice.empty()) << entry.id;
        EXPECT_EQ (advice.back(), '.') << entry.id << ": " << advice;
        // The window's words alone: a terminal has no button to click or press.
        for (const char* windowWord : { "click", "Click", "button", "OK", "window" })
            EXPECT_EQ (advice.find (windowWord), std::string::npos) << entry.id << " speaks of the window: " << advice;
    }
}

TEST (FailureAdvice, IsFoundForEachTextTheEngineEndsWithAndForNoOther)
{
    for (const auto& entry : FailureTexts::all)
        EXPECT_STREQ (FailureTexts::adviceFor (std::string (entry.text)), entry.advice) << entry.id;
    // A text that only resembles one (cut short, a space changed, the success text) has none.
    EXPECT_EQ (FailureTexts::adviceFor ("Guru meditation 0x420"), nullptr);
    EXPECT_EQ (FailureTexts::adviceFor ("Guru meditation 0x420. "), nullptr);
    EXPECT_EQ (FailureTexts::adviceFor ("Cannot communicate with the Veltaro. Please check you have the correct driver installed."), nullptr);
    EXPECT_EQ (FailureTexts::adviceFor ("Veltaro firmware successfully updated to version 2.0.2."), nullptr);
    EXPECT_EQ (FailureTexts::adviceFor (""), nullptr);
}

INSTANTIATE_TEST_SUITE_P (OwnersDocuments, TroubleshootingTable,
                          ::testing::Values (Document { "README.md", readmeTable, readmeAdvice },
                                             Document { "manual page", manualDiagnostics, manualAdvice }),
                          [] (const auto& info) { return std::string (info.param.section == readmeTable ? "Readme" : "ManualPage"); });
