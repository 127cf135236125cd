// The window's page after its web process ended: reloads within their bound, what a close does
// while no page hears it, and the sentence shown when the page cannot come back.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/page_recovery.h"

using namespace kavro;
using namespace std::chrono_literals;

namespace {

using Clock = PageRecovery::Clock;

TEST(PageRecovery, ThePageComesBackAsOftenAsTheBoundAllowsThenIsGivenUpUntilReset) {
    struct Case {
        const char* what;
        std::vector<std::chrono::seconds> ends;  // since the first end
        std::vector<bool> reloaded;
    };
    // Three reloads are allowed within a minute, and an end exactly 60 seconds old no longer
    // counts. With ends at 0, 20 and 40 seconds, a fourth at 60 reloads, but one at 59 gives up.
    // Once given up, even a wait of ten minutes changes nothing.
    const Case cases[] = {
        {"one end", {0s}, {true}},
        {"three ends within a minute, then a fourth", {0s, 1s, 2s, 3s}, {true, true, true, false}},
        {"given up stays given up, however long after",
         {0s, 1s, 2s, 3s, 600s},
         {true, true, true, false, false}},
        {"the fourth end a minute after the first", {0s, 20s, 40s, 60s}, {true, true, true, true}},
        {"the fourth end just inside the minute", {0s, 20s, 40s, 59s}, {true, true, true, false}},
        {"an end every half minute, for ever",
         {0s, 30s, 60s, 90s, 120s, 150s, 180s},
         {true, true, true, true, true, true, true}},
        {"a burst after a quiet hour", {0s, 3600s, 3601s, 3602s, 3603s}, {true, true, true, true, false}},
    };
    // Times are handed in, so an hour between two ends costs no waiting; only the offsets from
    // this point matter.
    const Clock::time_point start = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageRecovery recovery;
        std::vector<bool> reloaded;
        // Each call is remembered by `recovery`, so the ends must be passed once each and in order
        // of time.
        for (auto end : c.ends) reloaded.push_back(recovery.may_reload(start + end));
        EXPECT_EQ(reloaded, c.reloaded);
        EXPECT_EQ(recovery.given_up(), !c.reloaded.back());
    }

    PageRecovery recovery;
    for (int i = 0; i < 4; ++i) recovery.may_reload(start);
    ASSERT_TRUE(recovery.given_up());
    // The reset must forget the earlier ends as well as the verdict: the reloads below come one
    // second later, and the old ends would still fill the minute.
    recovery.reset();
    EXPECT_FALSE(recovery.given_up());
    for (int i = 0; i < PageRecovery::kReloadLimit; ++i) EXPECT_TRUE(recovery.may_reload(start + 1s));
    EXPECT_FALSE(recovery.may_reload(start + 2s));
}

TEST(PageRecovery, ACloseFollowsThePageOrElseTheUsersChoice) {
    using A = CloseAction;
    using C = CloseChoice;
    struct Case {
        const char* what;
        CloseSituation situation;
        CloseAction action;
    };
    // The situation reads in order: the page listens, the page is given up, the remembered choice,
    // a tray exists. A listening page outranks any choice. With nothing remembered, the close
    // waits only while the page may still return; after that it exits, since no page would ever
    // answer.
    const Case cases[] = {
        {"a listening page decides, whatever the choice", {true, false, C::exit, true}, A::ask_page},
        {"a listening page decides, nothing remembered", {true, false, std::nullopt, false}, A::ask_page},
        {"exit, the page reloading", {false, false, C::exit, true}, A::exit},
        {"exit, the page given up", {false, true, C::exit, false}, A::exit},
        {"tray with a tray", {false, false, C::tray, true}, A::hide_to_tray},
        {"tray without a tray", {false, false, C::tray, false}, A::minimize},
        {"tray with a tray, the page given up", {false, true, C::tray, true}, A::hide_to_tray},
        {"minimize, even with a tray", {false, true, C::minimize, true}, A::minimize},
        {"nothing remembered, the page on its way", {false, false, std::nullopt, true}, A::wait_for_page},
        {"nothing remembered, no page to come", {false, true, std::nullopt, true}, A::exit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(close_action(c.situation), c.action);
    }

    EXPECT_EQ(close_choice_named("tray"), C::tray);
    EXPECT_EQ(close_choice_named("minimize"), C::minimize);
    EXPECT_EQ(close_choice_named("exit"), C::exit);
    // Names must match exactly, with no trimming or change of case. Anything else counts as
    // nothing remembered.
    for (const char* other : {"", "later", "Exit", " exit", "exit\n"})
        EXPECT_EQ(close_choice_named(other), std::nullopt) << other;
}

// The page's language codes, from its own list.
std::vector<std::string> page_languages() {
    std::ifstream file(KAVRO_SOURCE_DIR "/ui/src/i18n/languages.ts");
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    const auto begin = source.find("export type LanguageCode =");
    const auto end = source.find(';', begin);
    std::vector<std::string> codes;
    // Only the text from the declaration to its first semicolon is searched, so quoted words
    // elsewhere in the file are not taken for codes. If the file or the declaration is not found,
    // `begin` is npos and substr throws, which fails the test.
    const std::string block = source.substr(begin, end - begin);
    const std::regex code("'([a-z-]+)'");
    // The iterator refers to `block` and `code` without copying them, so both have to be named
    // variables that outlive the loop.
    for (auto it = std::sregex_iterator(block.begin(), block.end(), code); it != std::sregex_iterator(); ++it)
        codes.push_back((*it)[1]);
    return codes;
}

TEST(PageRecovery, TheWindowSaysWhyInEveryLanguageOfThePage) {
    const auto languages = page_languages();
    // Guards against a pattern that finds too few codes, which would let the loop below pass
    // unnoticed. A language added to the page needs this number raised too.
    ASSERT_EQ(languages.size(), 20u);
    const std::string english(page_lost_message("en"));
    std::set<std::string> seen;
    for (const auto& code : languages) {
        SCOPED_TRACE(code);
        const std::string text(page_lost_message(code));
        EXPECT_NE(text.find("KAVRO"), std::string::npos);
        if (code != "en") {
            // Unknown codes get the English sentence, so equal text here would mean that the
            // language has none of its own.
            EXPECT_NE(text, english);
        }
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), languages.size()) << "every language has a sentence of its own";
    // Norwegian's two written forms, and Chinese as the tray names it, have their sentences too.
    EXPECT_EQ(page_lost_message("nb"), page_lost_message("no"));
    // Blanks and case are ignored in a code, but a region is not simply cut off: "de-DE" below
    // falls back to English, not to German.
    EXPECT_EQ(page_lost_message(" ZH-TW "), page_lost_message("zh-tw"));
    EXPECT_EQ(page_lost_message("zh-CN"), page_lost_message("zh"));
    EXPECT_NE(page_lost_message("zh-tw"), page_lost_message("zh"));
    for (const char* other : {"", "xx", "en-US", "de-DE"})
        EXPECT_EQ(page_lost_message(other), english) << other;
}

TEST(PageRecovery, WithoutThePagesLanguageTheSystemsCounts) {
    struct Case {
        std::vector<std::string> locales;
        std::string code;
    };
    // The first locale with a known language wins: Serbian has no sentence, so the list goes on to
    // French. The encoding is dropped and "zh_TW" becomes "zh-tw", while "de_DE" is shortened to
    // "de". "C" names no language, so a list with nothing else gives an empty code.
    const Case cases[] = {
        {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, "de"},
        {{"zh_TW.UTF-8", "zh_TW", "zh.UTF-8", "zh", "C"}, "zh-tw"},
        {{"zh_CN.UTF-8", "zh_CN", "zh", "C"}, "zh-cn"},
        {{"nb_NO.UTF-8", "nb_NO", "nb", "C"}, "nb"},
        {{"sr_RS@latin", "sr_RS", "sr", "fr_FR", "fr", "C"}, "fr"},
        {{"C.UTF-8", "C"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty vector is undefined, and the last case has no locales.
        SCOPED_TRACE(c.locales.empty() ? std::string("none") : c.locales.front());
        EXPECT_EQ(language_of_locales(c.locales), c.code);
    }
}

}  // namespace
