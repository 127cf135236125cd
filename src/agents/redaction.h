// Audit summaries may quote headers, arguments and error texts. Before a text is stored, the
// credentials the service knows by shape are masked (JSON web tokens in texts that mention a word
// hinting at a secret; agent tokens and the user information of URLs everywhere), and the text is
// bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro {

inline constexpr std::size_t kAuditSummaryCharacters = 480;

// For each of "private_key", "password", "uuid", "token" and "Authorization" (in this order) that
// the text mentions, in any letter case: the first agent token ("kavro_mcp_" and the 64 characters
// after it) becomes "kavro_mcp_[REDACTED]", and the first JSON web token ("eyJ" up to white space or
// a quotation mark) becomes "[JWT_REDACTED]". After that, wherever they stand:
//   - every agent token left ("kavro_mcp_" and its hexadecimal digits, at most 64, also when single
//     separators such as "-" split them) becomes "kavro_mcp_[REDACTED]";
//   - the user information of every URL becomes "[REDACTED]": "scheme://user:password@", also with
//     one or several slashes or backslashes after the colon, none for http(s), ws(s) and ftp, and
//     with tabs or line breaks inside (URL parsers drop them);
//   - both also when written percent-encoded (up to three times over): the encoded text is
//     replaced.
// Then the first 480 characters are kept. Bytes that are not UTF-8 become U+FFFD first. Never fails.
std::string redact_secrets(std::string_view text);

}  // namespace kavro
