// Opening a hosted payment page in the user's browser: only https pages of the payment services
// the product uses, with no credentials in the address.
#pragma once

#include <array>
#include <string_view>

#include "platform/opener.h"
#include "util/result.h"

namespace kavro {

// Compared as exact text with the parsed address's host: Stripe's hosted checkout and its two
// redirect hosts, and the API hosts of the two gateways for mainland-China payment methods.
inline constexpr std::array<std::string_view, 5> kPaymentHosts = {
    "checkout.stripe.com", "hooks.stripe.com", "pay.stripe.com", "openapi.alipay.com", "api.xunhupay.com",
};

inline constexpr std::string_view kInvalidCheckoutAddress = "支付地址不是有效的安全收银台地址。";

// Hands the normalised address to the browser opener, not waiting for it.
Result<void> open_checkout(BrowserOpener& opener, std::string_view url);

}  // namespace kavro
