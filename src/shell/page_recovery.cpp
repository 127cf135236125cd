/*
 * Rules for a window whose page may be gone, each answered from what the caller passes in.
 * PageRecovery alone keeps state between calls: the times of the reloads it granted and whether it
 * has given up. The close rules turn a situation into one action and leave carrying it out to the
 * caller. Both language functions search the same table through row_for, one for the sentence and
 * one for the code.
 */
#include "shell/page_recovery.h"

#include <array>

#include "desktop/window_modes.h"

namespace kavro {
namespace {

struct MessageRow {
    std::string_view code;
    std::string_view text;
};

// Kept outside the table so that page_lost_message has its fallback without a second search.
constexpr std::string_view kEnglish =
    "The KAVRO window stopped working and could not be loaded again. Restart KAVRO.";

// The codes are the page's, with the other names of its languages that the tray takes too.
constexpr std::array<MessageRow, 24> kPageLost{{
    {"en", kEnglish},
    {"zh", "KAVRO 窗口已停止工作，无法重新加载。请重启 KAVRO。"},
    {"zh-cn", "KAVRO 窗口已停止工作，无法重新加载。请重启 KAVRO。"},
    {"zh-tw", "KAVRO 視窗已停止運作，無法重新載入。請重新啟動 KAVRO。"},
    {"zh-hk", "KAVRO 視窗已停止運作，無法重新載入。請重新啟動 KAVRO。"},
    {"ar", "توقفت نافذة KAVRO عن العمل وتعذّرت إعادة تحميلها. أعد تشغيل KAVRO."},
    {"ru", "Окно KAVRO перестало работать, и его не удалось загрузить снова. Перезапустите KAVRO."},
    {"de",
     "Das KAVRO-Fenster funktioniert nicht mehr und konnte nicht neu geladen werden. Starte KAVRO neu."},
    {"fr", "La fenêtre de KAVRO a cessé de fonctionner et n’a pas pu être rechargée. Redémarrez KAVRO."},
    {"nl", "Het KAVRO-venster werkt niet meer en kon niet opnieuw worden geladen. Start KAVRO opnieuw."},
    {"tr", "KAVRO penceresi çalışmayı durdurdu ve yeniden yüklenemedi. KAVRO'yu yeniden başlatın."},
    {"ja", "KAVRO のウィンドウが動作を停止し、再読み込みできませんでした。KAVRO を再起動してください。"},
    {"ko", "KAVRO 창이 작동을 멈췄고 다시 불러오지 못했습니다. KAVRO를 다시 시작하세요."},
    {"es", "La ventana de KAVRO dejó de funcionar y no se pudo volver a cargar. Reinicia KAVRO."},
    {"pt", "A janela do KAVRO parou de funcionar e não pôde ser carregada de novo. Reinicie o KAVRO."},
    {"it",
     "La finestra di KAVRO ha smesso di funzionare e non è stato possibile ricaricarla. Riavvia KAVRO."},
    {"sv", "KAVRO-fönstret slutade fungera och kunde inte läsas in igen. Starta om KAVRO."},
    {"no", "KAVRO-vinduet sluttet å virke og kunne ikke lastes inn på nytt. Start KAVRO på nytt."},
    {"nb", "KAVRO-vinduet sluttet å virke og kunne ikke lastes inn på nytt. Start KAVRO på nytt."},
    {"nn", "KAVRO-vinduet sluttet å virke og kunne ikke lastes inn på nytt. Start KAVRO på nytt."},
    {"da", "KAVRO-vinduet holdt op med at virke og kunne ikke indlæses igen. Genstart KAVRO."},
    {"el",
     "Το παράθυρο του KAVRO σταμάτησε να λειτουργεί και δεν ήταν δυνατό να φορτωθεί ξανά. "
     "Επανεκκινήστε το KAVRO."},
    {"fa",
     "پنجرهٔ KAVRO از کار افتاد و دوباره بارگذاری نشد. KAVRO را دوباره راه‌اندازی "
     "کنید."},
    {"az", "KAVRO pəncərəsi işləməyi dayandırdı və yenidən yüklənə bilmədi. KAVRO-nu yenidən başladın."},
}};

// The whole normalised code has to equal a row's; nothing here falls back from a region to its
// language. The pointer leads into the constant table and stays valid for the whole run; null
// means no row.
const MessageRow* row_for(std::string_view lang) {
    const std::string code = normalize_language_code(lang);
    for (const auto& row : kPageLost)
        if (row.code == code) return &row;
    return nullptr;
}

}  // namespace

// Times are added in call order, so the oldest stands in front and expiry only has to look there.
// With 3 reloads in 60 s, page ends at 0, 10 and 20 s are granted and one at 59 s is refused; at
// 60 s the first would have expired and the reload been granted.
bool PageRecovery::may_reload(Clock::time_point now) {
    // Tested before old times are dropped: once given up, waiting does not help, only reset does.
    if (given_up_) return false;
    while (!reloads_.empty() && now - reloads_.front() >= kReloadWindow) reloads_.pop_front();
    if (static_cast<int>(reloads_.size()) >= kReloadLimit) {
        given_up_ = true;
        return false;
    }
    reloads_.push_back(now);
    return true;
}

// Both have to go: with the flag alone cleared, three reloads still inside the window would give
// the page up again at its next end.
void PageRecovery::reset() {
    reloads_.clear();
    given_up_ = false;
}

std::optional<CloseChoice> close_choice_named(std::string_view name) {
    if (name == "tray") return CloseChoice::tray;
    if (name == "minimize") return CloseChoice::minimize;
    if (name == "exit") return CloseChoice::exit;
    return std::nullopt;
}

CloseAction close_action(const CloseSituation& situation) {
    // The order of the tests is the rule: a listening page outranks a remembered choice, and a
    // remembered choice applies whether or not the page has been given up.
    if (situation.page_listens) return CloseAction::ask_page;
    if (!situation.choice) return situation.page_given_up ? CloseAction::exit : CloseAction::wait_for_page;
    switch (*situation.choice) {
        case CloseChoice::tray:
            return situation.tray_shown ? CloseAction::hide_to_tray : CloseAction::minimize;
        case CloseChoice::minimize:
            return CloseAction::minimize;
        case CloseChoice::exit:
            return CloseAction::exit;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new choice is left out.
    return CloseAction::exit;
}

std::string_view page_lost_message(std::string_view lang) {
    const MessageRow* row = row_for(lang);
    return row ? row->text : kEnglish;
}

// The first name with a row wins, and the answer is the row's own spelling of the code, not the
// locale's.
std::string language_of_locales(const std::vector<std::string>& locale_names) {
    for (const std::string& name : locale_names) {
        // "ll_CC.codeset@modifier": the codeset and the modifier say nothing of the language.
        std::string code = name.substr(0, name.find_first_of(".@"));
        // Regional rows are written with a hyphen: "zh_TW.UTF-8" is cut to "zh_TW" and looked up
        // as "zh-TW".
        for (char& c : code)
            if (c == '_') c = '-';
        if (const MessageRow* row = row_for(code)) return std::string(row->code);
    }
    return {};
}

}  // namespace kavro
