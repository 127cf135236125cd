// KDE Plasma's proxy setting: the group "Proxy Settings" of kioslaverc in the user's configuration
// directory, which KIO, and so every KDE program, reads. Running programs read it again when the
// change is announced on the session bus.
//
// The file is the user's, often edited by hand: the editing below changes only the lines of the
// keys it is given and keeps every other byte (line ends, blanks around "=", trailing blanks,
// comments, a missing line end at the end). A key may stand in the group more than once; KDE
// takes its last line.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kKioProxyGroup = "Proxy Settings";

// A key's value, or no value when the key is absent from the group.
using KioProxyKeys = std::map<std::string, std::optional<std::string>>;
// A key's lines in the group, in file order, each as it stands without its line end.
using KioProxyLines = std::map<std::string, std::vector<std::string>>;

// True when the session's desktop is KDE Plasma (XDG_CURRENT_DESKTOP names KDE).
bool desktop_is_plasma();

// <XDG_CONFIG_HOME>/kioslaverc.
Result<std::filesystem::path> kioslaverc_path();

// The file that holds the bytes of kioslaverc: the file itself, or, where the user made it a link
// (as dotfile managers such as GNU stow do), the file the link leads to. The link is the user's
// choice and stays; the file behind it is the one read and replaced.
struct KioslavercFile {
    std::filesystem::path path;
    bool linked = false;
};
// `rc`, resolved once: what is read and what is replaced are then one file, whatever the link
// does meanwhile. A link that leads nowhere is refused.
Result<KioslavercFile> resolve_kioslaverc(const std::filesystem::path& rc);
// Whether `rc` is a link whose chain ends at a name that does not exist (a dotfiles store removed
// or moved away): KDE then reads no setting at all from it, and has none to change.
bool kioslaverc_leads_nowhere(const std::filesystem::path& rc);
// The bytes of the resolved file, or none when it does not exist. A link found there now (the
// file was swapped after it was resolved) is refused, never read through.
Result<std::optional<std::string>> read_kioslaverc(const std::filesystem::path& file);
// Replaces the resolved file as one step: a temporary in the file's own directory renamed over it
// (a crash leaves the old file or the new one, whole), with the file's own permission bits.
Result<void> replace_kioslaverc(const std::filesystem::path& file, std::string_view text);

// The group's values of `keys` in the text of a kioslaverc file, as KDE reads them (a key's last
// line counts; blanks around the value dropped).
KioProxyKeys read_kio_proxy(std::string_view text, const std::vector<std::string>& keys);
// The group's lines of `keys`.
KioProxyLines read_kio_proxy_lines(std::string_view text, const std::vector<std::string>& keys);

// The text with each key of `lines` standing in the group on exactly the lines given: the key's
// lines there are replaced one for one in place (each keeps its line end), those past the list are
// removed, and the rest of the list follows the key's last line, or the group's last line that is
// not blank. A group that was not there is added at the end of the file. New lines take the file's
// own line end; a last line without one gets one when a line is added after it. Every other byte
// stays. `drop_empty_group` removes the group's header (and the blank line before it) when nothing
// but blank lines is left in it.
std::string write_kio_proxy_lines(std::string_view text, const KioProxyLines& lines, bool drop_empty_group);
// The same with one value per key: every line of a key with a value becomes "key=value" (one line
// when it had none), a key without a value loses its lines.
std::string write_kio_proxy(std::string_view text, const KioProxyKeys& values, bool drop_empty_group);

// True when the text has the group.
bool has_kio_proxy_group(std::string_view text);
// True when the text is empty or ends with a line end.
bool ends_with_line_end(std::string_view text);
// The line end that the editing gives new lines, and a last line without one when a line is
// added after it: the text's own (that of its first line that has one), else "\n".
std::string line_end_for(std::string_view text);
// The text without `added` at its end, if it ends so: what the editing added to a last line that
// had no line end, taken away again. Only that is taken: a CR the user's last line ended with
// stays, although it and an added "\n" read as one CRLF.
std::string without_added_line_end(std::string text, std::string_view added);
// The text without the line end at its end ("\r\n" or "\n"), if any; for a text whose added line
// end is not known.
std::string without_final_line_end(std::string text);

// Tells KIO's running programs to read their proxy setting again; without a session bus nothing
// happens.
void announce_kio_proxy_change();

}  // namespace kavro
