// The page's commands that this edition of the program has, each wired to its body. A feature's
// commands join here when the feature lands.
#pragma once

namespace kavro {

class Dispatcher;

void register_commands(Dispatcher& dispatcher);

}  // namespace kavro
