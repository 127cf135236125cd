/*
 * Parses an address, accepts it only as https without credentials on a listed payment host, and
 * passes the parsed form, not the caller's text, to the browser opener.
 */
#include "desktop/checkout.h"

#include <algorithm>

#include "core/file_helpers.h"
#include "net/url.h"

namespace kavro {

Result<void> open_checkout(BrowserOpener& opener, std::string_view address) {
    auto url = parse_url(address);
    if (!url) return fail(std::string(kInvalidCheckoutAddress));
    // Whole-host equality, so a subdomain of a listed host is refused.
    const bool payment_host =
        url->host_kind() == HostKind::domain &&
        std::find(kPaymentHosts.begin(), kPaymentHosts.end(), url->host()) != kPaymentHosts.end();
    if (!payment_host || url->scheme() != "https" || url->has_credentials())
        return fail(std::string(kInvalidCheckoutAddress));
    if (auto opened = opener.open(url->href()); !opened) return fail(checkout_open_error(opened.message()));
    return ok();
}

}  // namespace kavro
