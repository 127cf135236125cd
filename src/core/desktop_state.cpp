#include "core/desktop_state.h"

namespace kavro {

DesktopState::DesktopState(const Executor& ex) : cancel_signal(ex), connect_lock(ex), rule_set_refresh(ex) {}

std::shared_ptr<DesktopState> DesktopState::create(Executor ex) {
    return std::make_shared<DesktopState>(std::move(ex));
}

std::optional<std::string> clone_guarded_text(Guarded<std::optional<std::string>>& field) {
    auto copy = field.copy();
    if (!copy) return std::nullopt;
    return *copy;
}

}  // namespace kavro
