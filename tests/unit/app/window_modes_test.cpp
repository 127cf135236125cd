#include "app/window_modes.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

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

TEST(WindowModes, FullWindowIsKeptOnItsMonitor) {
    const MonitorArea primary{{0, 0}, {1920, 1080}};
    const MonitorArea right{{1920, -200}, {1280, 1024}};
    const PhysicalSize full{380, 690};
    struct Case {
        const char* what;
        PhysicalPosition saved;
        PhysicalSize size;
        MonitorArea monitor;
        PhysicalPosition expected;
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
        {"tr", {"KAVRO'i Aç", "KAVRO'den Çık"}},
        {"el", {"Άνοιγμα KAVRO", "Έξοδος από το KAVRO"}},
        {"az", {"KAVRO-i aç", "KAVRO-dən çıx"}},
        {"fa", {"باز کردن KAVRO", "خروج از KAVRO"}},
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

TEST(WindowModes, NormalisingKeepsEverythingButAsciiCase) {
    EXPECT_EQ(normalize_language_code("  Zh-TW\u00A0"), "zh-tw");
    EXPECT_EQ(normalize_language_code("ÄB"), "Äb");
    EXPECT_EQ(normalize_language_code("a b"), "a b");
    EXPECT_EQ(normalize_language_code(" \u2003 "), "");
}

}  // namespace
}  // namespace kavro
