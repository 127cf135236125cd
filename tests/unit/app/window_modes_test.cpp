/*
 * Tests the switch between a small bar window and the full window, the clamp that keeps a restored
 * position on its monitor, and the tray labels picked from a language code. The pure functions run
 * through tables of cases. The switch runs against a fake window that logs its setter calls as
 * short strings, so the order of the calls is checked along with the outcome. The mode and the
 * position to return to live in lockable fields of the desktop state: entering the bar saves the
 * position, leaving uses it up.
 */
#include "desktop/window_modes.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace kavro {
namespace {

// The flag of mini_geometry changes only the bar's height, 92 or 56, and both lie inside the same
// limits. The full window has a minimum but no maximum.
TEST(WindowModes, GeometryOfTheThreeModes) {
    struct Case {
        WindowGeometry geometry;
        LogicalSize min;
        std::optional<LogicalSize> max;
        LogicalSize size;
    };
    const Case cases[] = {
        {mini_geometry(true), {196, 48}, LogicalSize{340, 140}, {222, 92}},
        {mini_geometry(false), {196, 48}, LogicalSize{340, 140}, {222, 56}},
        {full_geometry(), {360, 660}, std::nullopt, {380, 690}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.geometry.min_size, c.min);
        EXPECT_EQ(c.geometry.max_size, c.max);
        EXPECT_EQ(c.geometry.size, c.size);
    }
}

// Each axis is held between the monitor's origin and origin + monitor size - window size: on the
// primary monitor x ends at 1920 - 380 = 1540 and y at 1080 - 690 = 390, on the second one y ends
// at -200 + 1024 - 690 = 134. When the window is larger than the monitor along an axis there is no
// such range, so that coordinate stays as it was while the other is still clamped.
TEST(WindowModes, FullWindowIsKeptOnItsMonitor) {
    const MonitorArea primary{{0, 0}, {1920, 1080}};
    const MonitorArea right{{1920, -200}, {1280, 1024}};
    const PhysicalSize full{380, 690};
    struct Case {
        const char* what;
        WindowPosition saved;
        PhysicalSize size;
        MonitorArea monitor;
        WindowPosition expected;
    };
    const Case cases[] = {
        {"inside stays", {100, 200}, full, primary, {100, 200}},
        {"left of the monitor", {-50, 200}, full, primary, {0, 200}},
        {"above the monitor", {100, -30}, full, primary, {100, 0}},
        {"past the right edge", {1700, 200}, full, primary, {1540, 200}},
        {"past the bottom edge", {100, 900}, full, primary, {100, 390}},
        {"corner exactly fits", {1540, 390}, full, primary, {1540, 390}},
        {"second monitor, left of it", {1800, 0}, full, right, {1920, 0}},
        {"second monitor, above it", {2000, -500}, full, right, {2000, -200}},
        {"second monitor, past its bottom", {2000, 700}, full, right, {2000, 134}},
        {"monitor narrower than the window keeps x", {-40, 900}, full, {{0, 0}, {300, 1080}}, {-40, 390}},
        {"monitor lower than the window keeps y", {-40, -70}, full, {{0, 0}, {1920, 600}}, {0, -70}},
        {"scaled window on a scaled monitor", {3000, 1500}, {760, 1380}, {{0, 0}, {3840, 2160}}, {3000, 780}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clamp_to_monitor(c.saved, c.size, c.monitor), c.expected);
    }
}

// The code is trimmed, lowered and then matched whole: "ar-EG" does not fall back to "ar", and
// "zh_TW" is not read as "zh-tw". Unmatched codes get English, bytes that are not UTF-8 included.
TEST(WindowModes, TrayLabelsByNormalisedLanguage) {
    struct Case {
        std::string lang;
        TrayLabels labels;
    };
    const TrayLabels english{"Open KAVRO", "Quit KAVRO"};
    const Case cases[] = {
        {"zh", {"打开 凯沃", "退出 凯沃"}},
        {"zh-CN", {"打开 凯沃", "退出 凯沃"}},
        {" ZH-TW ", {"打開 凯沃", "結束 凯沃"}},
        {"zh-hk", {"打開 凯沃", "結束 凯沃"}},
        {"\xE3\x80\x80ja\xC2\xA0", {"KAVRO を開く", "KAVRO を終了"}},  // ideographic and no-break spaces
        {"\tRU\n", {"Открыть KAVRO", "Выйти из KAVRO"}},
        {"NB", {"Åpne KAVRO", "Avslutt KAVRO"}},
        {"nn", {"Åpne KAVRO", "Avslutt KAVRO"}},
        {"no", {"Åpne KAVRO", "Avslutt KAVRO"}},
        {"tr", {"KAVRO'yu Aç", "KAVRO'dan Çık"}},
        {"el", {"Άνοιγμα KAVRO", "Έξοδος από το KAVRO"}},
        {"az", {"KAVRO-nu aç", "KAVRO-dan çıx"}},
        {"fa", {"باز کردن KAVRO", "خروج از KAVRO", true}},
        {" AR", {"فتح KAVRO", "إنهاء KAVRO", true}},
        {"ar-EG", english},
        {"zh_TW", english},
        {"zh-Hant", english},
        {"en", english},
        {"", english},
        {"z h", english},
        {"\xFF", english},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        EXPECT_EQ(tray_labels_for(c.lang), c.labels);
    }
    EXPECT_EQ(default_tray_labels(), english);
}

// Only A to Z are lowered, so "ÄB" becomes "Äb". Unicode spaces such as U+00A0 are trimmed at the
// ends, but a space inside the code stays.
TEST(WindowModes, NormalisingKeepsEverythingButAsciiCase) {
    EXPECT_EQ(normalize_language_code("  Zh-TW\u00A0"), "zh-tw");
    EXPECT_EQ(normalize_language_code("ÄB"), "Äb");
    EXPECT_EQ(normalize_language_code("a b"), "a b");
    EXPECT_EQ(normalize_language_code(" \u2003 "), "");
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// Fake window whose public fields are both its answers and the switches a test sets. Moves and
// accepted sizes are written back, so later reads see them.
class RecordingWindow final : public ModeWindow {
  public:
    std::optional<WindowPosition> position{WindowPosition{500, 300}};
    PhysicalSize size{380, 690};
    std::optional<MonitorArea> monitor{MonitorArea{{0, 0}, {1920, 1080}}};
    bool refuse_size = false;
    std::vector<std::string> calls;

    Result<WindowPosition> outer_position() override {
        if (!position) return fail("position unknown");
        return *position;
    }
    Result<PhysicalSize> outer_size() override { return size; }
    std::optional<MonitorArea> current_monitor() override { return monitor; }
    Result<void> set_min_size(std::optional<LogicalSize> s) override { return record("min", s); }
    Result<void> set_max_size(std::optional<LogicalSize> s) override { return record("max", s); }
    Result<void> set_size(LogicalSize s) override {
        if (refuse_size) return fail("size refused");
        // Logical and physical units are taken as equal, a scale of 1, so the clamp figures below
        // can use 380x690 directly.
        size = {s.width, s.height};
        return record("size", s);
    }
    Result<void> set_position(WindowPosition p) override {
        position = p;
        calls.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
        return ok();
    }
    Result<void> set_always_on_top(bool on) override {
        calls.push_back(on ? "top on" : "top off");
        return ok();
    }

  private:
    Result<void> record(const char* what, std::optional<LogicalSize> s) {
        calls.push_back(
            std::string(what) + " " +
            (s ? std::to_string(s->width) + "x" + std::to_string(s->height) : std::string("none")));
        return ok();
    }
};

// Lets an exception leave the scope of a held lock, so the guard is destroyed during unwinding and
// the field counts as poisoned afterwards.
template <class T>
void poison(Guarded<T>& field) {
    try {
        auto lock = field.lock();
        throw std::runtime_error("fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

class WindowModeChanges : public ::testing::Test {
  protected:
    boost::asio::io_context io;
    std::shared_ptr<DesktopState> state = DesktopState::create(io.get_executor());
    RecordingWindow window;

    // Dereferences the copy unchecked, so it suits only fields that are not poisoned; the test on
    // poisoned locks reads calls and messages instead.
    bool mini() { return *state->mini_mode.copy(); }
    std::optional<WindowPosition> saved() { return *state->saved_window_position.copy(); }
};

using Calls = std::vector<std::string>;

// The three flags after the state choose the bar or the full window, the taller bar, and whether
// the full window stays on top. The bar goes on top even when the last flag is false.
TEST_F(WindowModeChanges, MiniTwiceThenFullComesBackToTheFirstPosition) {
    ASSERT_TRUE(set_mini_mode_window(&window, *state, true, false, false));
    // The minimum goes before the maximum because the full window's minimum of 360x660 is above
    // the bar's maximum of 340x140; the old limit has to give way first.
    EXPECT_EQ(window.calls, (Calls{"min 196x48", "max 340x140", "top on", "size 222x56"}));
    EXPECT_TRUE(mini());
    EXPECT_EQ(saved(), (WindowPosition{500, 300}));

    // The bar was dragged; a second mini call keeps the first saved position and the bar's place.
    window.position = WindowPosition{40, 900};
    window.calls.clear();
    ASSERT_TRUE(set_mini_mode_window(&window, *state, true, true, false));
    EXPECT_EQ(window.calls, (Calls{"min 196x48", "max 340x140", "top on", "size 222x92", "move 40,900"}));
    // Were 40,900 saved here, leaving would put the full window where the bar had been dragged.
    EXPECT_EQ(saved(), (WindowPosition{500, 300}));

    window.calls.clear();
    ASSERT_TRUE(set_mini_mode_window(&window, *state, false, true, true));
    // Leaving lifts the maximum first, since a minimum of 360x660 does not fit under 340x140. The
    // move comes last, once the size is set.
    EXPECT_EQ(window.calls, (Calls{"max none", "min 360x660", "size 380x690", "top on", "move 500,300"}));
    EXPECT_FALSE(mini());
    EXPECT_EQ(saved(), std::nullopt);
}

// A 380x690 window cannot stand at 1800,1000 on a 1920x1080 monitor, so it lands at 1540,390.
// Entry 3 of the log is the on-top call, after maximum, minimum and size.
TEST_F(WindowModeChanges, LeavingClampsTheSavedPositionToTheMonitor) {
    window.position = WindowPosition{1800, 1000};
    ASSERT_TRUE(set_mini_mode_window(&window, *state, true, false, true));
    window.calls.clear();
    ASSERT_TRUE(set_mini_mode_window(&window, *state, false, false, false));
    EXPECT_EQ(window.calls.back(), "move 1540,390");
    EXPECT_EQ(window.calls[3], "top off");
}

TEST_F(WindowModeChanges, LeavingWithoutEnteringClampsFromWhereTheWindowStands) {
    window.position = WindowPosition{-200, -10};
    ASSERT_TRUE(set_mini_mode_window(&window, *state, false, false, false));
    EXPECT_EQ(window.calls.back(), "move 0,0");
    EXPECT_EQ(saved(), std::nullopt);
}

// An unreadable position is no error: the bar is entered and nothing is saved. On the way out the
// monitor is unknown, so there is nothing to clamp against and no move is made.
TEST_F(WindowModeChanges, UnknownPositionOrMonitorLeavesTheWindowWhereItIs) {
    window.position = std::nullopt;
    ASSERT_TRUE(set_mini_mode_window(&window, *state, true, false, false));
    EXPECT_EQ(saved(), std::nullopt);
    window.position = WindowPosition{3000, 50};
    window.monitor = std::nullopt;
    window.calls.clear();
    ASSERT_TRUE(set_mini_mode_window(&window, *state, false, false, false));
    EXPECT_EQ(window.calls, (Calls{"max none", "min 360x660", "size 380x690", "top off"}));
}

// The mode flag is written before the resize and is not rolled back on failure. The saved position
// is dropped only when leaving succeeds, so it is still there for a later attempt.
TEST_F(WindowModeChanges, RefusedSizeIsTheAnswerAndTheModeIsAlreadySet) {
    window.refuse_size = true;
    auto entered = set_mini_mode_window(&window, *state, true, false, false);
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.message(), "size refused");
    EXPECT_TRUE(mini());
    EXPECT_EQ(saved(), (WindowPosition{500, 300}));

    auto left = set_mini_mode_window(&window, *state, false, false, false);
    EXPECT_EQ(left.message(), "size refused");
    EXPECT_FALSE(mini());
    EXPECT_EQ(saved(), (WindowPosition{500, 300})) << "the saved position stays in place";
}

// The two locks weigh differently. Without the saved position the switch falls back to the current
// one, 10,-40 clamped to 10,0. Without the mode flag it fails before touching the window.
TEST_F(WindowModeChanges, PoisonedLocks) {
    poison(state->saved_window_position);
    ASSERT_TRUE(set_mini_mode_window(&window, *state, true, false, false));
    window.position = WindowPosition{10, -40};
    window.calls.clear();
    ASSERT_TRUE(set_mini_mode_window(&window, *state, false, false, false));
    EXPECT_EQ(window.calls.back(), "move 10,0") << "the current position is used";

    poison(state->mini_mode);
    window.calls.clear();
    auto r = set_mini_mode_window(&window, *state, true, false, false);
    EXPECT_EQ(r.message(), "窗口状态不可用。");
    EXPECT_TRUE(window.calls.empty());
}

// A null window still switches the flag and succeeds, but there is no position to save.
TEST_F(WindowModeChanges, WithoutAWindowOnlyTheModeChanges) {
    ASSERT_TRUE(set_mini_mode_window(nullptr, *state, true, true, false));
    EXPECT_TRUE(mini());
    EXPECT_EQ(saved(), std::nullopt);
    ASSERT_TRUE(set_mini_mode_window(nullptr, *state, false, true, false));
    EXPECT_FALSE(mini());
}

class LabelledEntry final : public TrayEntry {
  public:
    std::string label = "Open KAVRO";
    bool right_to_left = false;
    bool refuse = false;
    Result<void> set_label(std::string_view l) override {
        if (refuse) return fail("refused");
        label = std::string(l);
        return ok();
    }
    Result<void> set_menu_right_to_left(bool rtl) override {
        right_to_left = rtl;
        return ok();
    }
};

TEST_F(WindowModeChanges, TrayLanguageRelabelsTheEntriesThatExist) {
    set_tray_language(*state, "de");  // no entries yet: nothing happens
    auto show = std::make_shared<LabelledEntry>();
    auto quit = std::make_shared<LabelledEntry>();
    state->tray_show_item.store(show);
    state->tray_quit_item.store(quit);

    set_tray_language(*state, " ZH-TW ");
    EXPECT_EQ(show->label, "打開 凯沃");
    EXPECT_EQ(quit->label, "結束 凯沃");

    // Arabic and Persian turn the menu right to left; the next language turns it back.
    set_tray_language(*state, "fa");
    EXPECT_TRUE(show->right_to_left);
    set_tray_language(*state, " ZH-TW ");
    EXPECT_FALSE(show->right_to_left);

    // Two failures at once: one entry refuses its label, the other sits behind a poisoned field.
    // Both keep their Chinese text and the call still returns normally.
    show->refuse = true;
    poison(state->tray_quit_item);
    set_tray_language(*state, "en");
    EXPECT_EQ(show->label, "打開 凯沃");
    EXPECT_EQ(quit->label, "結束 凯沃");
}

}  // namespace
}  // namespace kavro
