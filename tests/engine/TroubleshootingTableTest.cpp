// The owners' troubleshooting tables (README and manual page) against the
// texts the program really shows: a text changed, added or dropped in the code
// must be changed, added or dropped in both, or this fails.

#include "FailureTexts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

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

// The README's section for owners, from its heading to the next one of its level.
std::string readmeTable()
{
    const std::string readme = readSourceFile ("README.md");
    const auto begin = readme.find ("## When an update fails");
    if (begin == std::string::npos)
        return {};
    const auto end = readme.find ("\n## ", begin + 1);
    return collapsedSpace (readme.substr (begin, end - begin));
}

// The manual page's DIAGNOSTICS section as running text: roff requests
// dropped, the escapes it uses turned back into their characters.
std::string manualDiagnostics()
{
    const std::string page = readSourceFile ("packaging/veltaro-firmware-updater.1");
    const auto begin = page.find (".SH DIAGNOSTICS");
    if (begin == std::string::npos)
        return {};
    const auto end = page.find ("\n.SH ", begin + 1);
    std::istringstream lines (page.substr (begin, end - begin));
    std::string text, line;
    while (std::getline (lines, line))
        if (line.rfind (".", 0) != 0)
            text += line + "\n";
    replaceAll (text, "\\-", "-");
    replaceAll (text, "\\&", "");
    return collapsedSpace (text);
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

struct Document
{
    const char* name;
    std::string (*section)();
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

INSTANTIATE_TEST_SUITE_P (OwnersDocuments, TroubleshootingTable,
                          ::testing::Values (Document { "README.md", readmeTable },
                                             Document { "manual page", manualDiagnostics }),
                          [] (const auto& info) { return std::string (info.param.section == readmeTable ? "Readme" : "ManualPage"); });
