// kavro-e2e: the program as the whole-program tests run it, built only with the CMake option
// KAVRO_E2E_PROGRAM and never installed. It is the program `kavro` with one difference:
// subscription downloads take the stand-in servers on 127.0.0.1 for public ones (every name
// resolves to 127.0.0.1 and loopback addresses pass the address rule), so that the window can
// import a subscription from the fake endpoints. `kavro` itself has no way to do so.
#include "shell/run.h"
#include "support/loopback_addresses.h"

int main() {
    kavro::AppOptions options;
    options.subscription_addresses = kavro::fakes::loopback_address_rules();
    kavro::run(options);
}
