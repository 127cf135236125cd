/*
 * Switches the main window between its full size and a small bar that stays on top, and relabels
 * the two tray entries for a language. Entering the bar stores the window's position in the shared
 * state; leaving takes it out again and moves the window there, clamped to its monitor. A failed
 * resize ends the change with an error, while the other window calls are best effort. Language
 * codes are normalised before the label table is searched.
 */
#include "desktop/window_modes.h"

#include "core/app_context.h"
#include "core/shell_host.h"

#include <array>
#include <cstdint>
#include <utility>

namespace kavro {
namespace {

constexpr LogicalSize kMiniMin{196, 48};
constexpr LogicalSize kMiniMax{340, 140};
// Both bar sizes must lie between kMiniMin and kMiniMax, since those limits are set on the window
// before the size is.
constexpr LogicalSize kMiniExpanded{222, 92};
constexpr LogicalSize kMiniCollapsed{222, 56};
constexpr LogicalSize kFullMin{360, 660};
constexpr LogicalSize kFullSize{380, 690};

// Codes are stored in lower case because the lookup compares exact text after normalising. There
// is no fallback from a regional code to its language: "pt-br" has no row and gets English, not
// the labels of "pt".
struct TrayLabelRow {
    std::string_view code;
    TrayLabels labels;
};

constexpr TrayLabels kEnglish{"Open KAVRO", "Quit KAVRO"};

// Turkish and Azerbaijani suffixes follow the brand as it is spoken, "kavro": a final back rounded
// vowel takes the accusative -yu / -nu and the ablative -dan.

constexpr std::array<TrayLabelRow, 23> kTrayLabels{{
    {"zh", {"打开 凯沃", "退出 凯沃"}},
    {"zh-cn", {"打开 凯沃", "退出 凯沃"}},
    {"zh-tw", {"打開 凯沃", "結束 凯沃"}},
    {"zh-hk", {"打開 凯沃", "結束 凯沃"}},
    {"ru", {"Открыть KAVRO", "Выйти из KAVRO"}},
    {"ja", {"KAVRO を開く", "KAVRO を終了"}},
    {"ko", {"KAVRO 열기", "KAVRO 종료"}},
    {"es", {"Abrir KAVRO", "Salir de KAVRO"}},
    {"fr", {"Ouvrir KAVRO", "Quitter KAVRO"}},
    {"de", {"KAVRO öffnen", "KAVRO beenden"}},
    {"pt", {"Abrir o KAVRO", "Sair do KAVRO"}},
    {"it", {"Apri KAVRO", "Esci da KAVRO"}},
    {"tr", {"KAVRO'yu Aç", "KAVRO'dan Çık"}},
    {"ar", {"فتح KAVRO", "إنهاء KAVRO", true}},
    {"nl", {"KAVRO openen", "KAVRO afsluiten"}},
    {"sv", {"Öppna KAVRO", "Avsluta KAVRO"}},
    {"no", {"Åpne KAVRO", "Avslutt KAVRO"}},
    {"nb", {"Åpne KAVRO", "Avslutt KAVRO"}},
    {"nn", {"Åpne KAVRO", "Avslutt KAVRO"}},
    {"da", {"Åbn KAVRO", "Afslut KAVRO"}},
    {"el", {"Άνοιγμα KAVRO", "Έξοδος από το KAVRO"}},
    {"fa", {"باز کردن KAVRO", "خروج از KAVRO", true}},
    {"az", {"KAVRO-nu aç", "KAVRO-dan çıx"}},
}};

// Decodes one UTF-8 code point at `i`; invalid bytes count as one non-space unit.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte gives the sequence length; a stray continuation byte such as 0x80 fits no
    // pattern and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is caught before its missing bytes are read. The
    // length is at least 1 on every path, so loops that step by it always advance.
    if (n == 0 || i + n > s.size()) {
        length = 1;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte; each continuation byte adds six more. For C2 A0
    // this starts with 0x02, and (0x02 << 6) | 0x20 gives 0xA0, the no-break space.
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    length = n;
    return cp;
}

// The White_Space property of Unicode.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Works in 64 bits so that start + extent cannot overflow. With start 0, extent 1920 and size 380
// the last position is 1540: 1800 becomes 1540 and -50 becomes 0. A size of 2000 makes it -80, and
// the position is returned unchanged.
std::int32_t clamp_axis(std::int64_t pos, std::int64_t size, std::int64_t start, std::int64_t extent) {
    std::int64_t last = start + extent - size;
    if (last < start) return static_cast<std::int32_t>(pos);  // larger than the monitor: left as it is
    if (pos < start) return static_cast<std::int32_t>(start);
    return static_cast<std::int32_t>(pos < last ? pos : last);
}

}  // namespace

WindowGeometry mini_geometry(bool expanded) {
    return {kMiniMin, kMiniMax, expanded ? kMiniExpanded : kMiniCollapsed};
}

WindowGeometry full_geometry() {
    return {kFullMin, std::nullopt, kFullSize};
}

WindowPosition clamp_to_monitor(WindowPosition position, PhysicalSize outer_size,
                                const MonitorArea& monitor) {
    return {clamp_axis(position.x, outer_size.width, monitor.position.x, monitor.size.width),
            clamp_axis(position.y, outer_size.height, monitor.position.y, monitor.size.height)};
}

std::string normalize_language_code(std::string_view lang) {
    std::size_t begin = 0, end = lang.size();
    // Leading white space.
    while (begin < end) {
        std::size_t n;
        if (!is_unicode_space(decode_at(lang, begin, n))) break;
        begin += n;
    }
    // Trailing white space: find the end of the last code point that is not white space.
    std::size_t last_end = begin;
    // Scans forward because a code point can only be decoded from its lead byte. Inner white space
    // is kept, and text of nothing but white space leaves last_end at begin, so the result is
    // empty.
    for (std::size_t i = begin; i < end;) {
        std::size_t n;
        if (!is_unicode_space(decode_at(lang, i, n))) last_end = i + n;
        i += n;
    }
    std::string out(lang.substr(begin, last_end - begin));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

TrayLabels tray_labels_for(std::string_view lang) {
    const std::string code = normalize_language_code(lang);
    for (const auto& row : kTrayLabels)
        if (row.code == code) return row.labels;
    return kEnglish;
}

TrayLabels default_tray_labels() {
    return kEnglish;
}

namespace {

// A host without a window: nothing to read, nothing to change.
class NoWindow final : public ModeWindow {
  public:
    Result<WindowPosition> outer_position() override { return fail("no window"); }
    Result<PhysicalSize> outer_size() override { return fail("no window"); }
    std::optional<MonitorArea> current_monitor() override { return std::nullopt; }
    // The setters report success so that the resize does not end the change early and the mode
    // flag still follows the request.
    Result<void> set_min_size(std::optional<LogicalSize>) override { return ok(); }
    Result<void> set_max_size(std::optional<LogicalSize>) override { return ok(); }
    Result<void> set_size(LogicalSize) override { return ok(); }
    Result<void> set_position(WindowPosition) override { return ok(); }
    Result<void> set_always_on_top(bool) override { return ok(); }
};

// Drops the error text, for reads whose failure only means that a later step is skipped or falls
// back.
template <class T>
std::optional<T> value_of(Result<T> r) {
    if (!r) return std::nullopt;
    return std::move(r).value();
}

Result<void> enter_mini(ModeWindow& window, DesktopState& state, bool& mini_mode, bool expanded) {
    const bool was_mini = mini_mode;
    const std::optional<WindowPosition> position = value_of(window.outer_position());
    // Saved only when coming from the full window. Expanding or collapsing the bar enters here
    // again, and would otherwise overwrite the full window's position with the bar's.
    if (!was_mini) {
        auto saved = state.saved_window_position.lock();
        if (!saved.poisoned()) *saved = position;
    }
    // Set before the window calls, so it stays true when the resize fails, and a repeated call
    // then leaves the saved position alone.
    mini_mode = true;

    // Limits go before the size: the full window's 360x660 minimum would still stand against a bar
    // 222 wide and 56 or 92 high.
    const WindowGeometry geometry = mini_geometry(expanded);
    (void)window.set_min_size(geometry.min_size);
    (void)window.set_max_size(geometry.max_size);
    (void)window.set_always_on_top(true);
    KAVRO_TRY_VOID(window.set_size(geometry.size));
    // Keep the bar where it was when only its height changes.
    if (was_mini && position) (void)window.set_position(*position);
    return ok();
}

Result<void> leave_mini(ModeWindow& window, DesktopState& state, bool& mini_mode, bool always_on_top) {
    mini_mode = false;
    // The maximum is lifted first here, because the bar's 340x140 limit is smaller than the full
    // window's minimum.
    const WindowGeometry geometry = full_geometry();
    (void)window.set_max_size(std::nullopt);
    (void)window.set_min_size(geometry.min_size);
    KAVRO_TRY_VOID(window.set_size(geometry.size));
    (void)window.set_always_on_top(always_on_top);

    std::optional<WindowPosition> position;
    {
        auto saved = state.saved_window_position.lock();
        // Taking the value also empties it, so leaving twice does not jump back to an old
        // position; the second time the window's current position is used.
        if (!saved.poisoned()) position = std::exchange(*saved, std::nullopt);
    }
    if (!position) position = value_of(window.outer_position());

    const std::optional<MonitorArea> monitor = window.current_monitor();
    // Read after the resize, as the clamp needs the frame of the full window and not the bar's. If
    // position, size or monitor is unknown, the window is not moved.
    const std::optional<PhysicalSize> size = value_of(window.outer_size());
    if (position && size && monitor) (void)window.set_position(clamp_to_monitor(*position, *size, *monitor));
    return ok();
}

// An entry not yet created, or one behind a poisoned lock, is skipped without an error. The lock
// is held while the entry is changed.
void relabel(Guarded<std::shared_ptr<TrayEntry>>& field, std::string_view label, bool right_to_left) {
    auto entry = field.lock();
    if (entry.poisoned() || !*entry) return;
    (void)(*entry)->set_label(label);
    (void)(*entry)->set_menu_right_to_left(right_to_left);
}

}  // namespace

Result<void> set_mini_mode_window(ModeWindow* window, DesktopState& state, bool mini, bool expanded,
                                  bool always_on_top) {
    static NoWindow no_window;
    ModeWindow& target = window ? *window : no_window;
    // Held for the whole change; `saved_window_position` is taken inside it.
    auto mode = state.mini_mode.lock();
    if (mode.poisoned()) return fail(std::string(kWindowStateUnavailable));
    return mini ? enter_mini(target, state, *mode, expanded)
                : leave_mini(target, state, *mode, always_on_top);
}

void set_tray_language(DesktopState& state, std::string_view lang) {
    const TrayLabels labels = tray_labels_for(lang);
    relabel(state.tray_show_item, labels.show, labels.right_to_left);
    relabel(state.tray_quit_item, labels.quit, labels.right_to_left);
}

}  // namespace kavro
