#include "mcp/connection_places.h"

namespace kavro {

McpConnectionPlace::McpConnectionPlace(std::shared_ptr<McpConnectionPlaces> places, const Executor& ex)
    : places_(std::move(places)), leave_(ex), leave_waiter_(leave_.waiter()) {}

McpConnectionPlace::~McpConnectionPlace() {
    release();
}

bool McpConnectionPlace::serving() {
    return places_->set_stage(*this, Stage::serving);
}

void McpConnectionPlace::finishing() {
    (void)places_->set_stage(*this, Stage::finishing);
}

void McpConnectionPlace::release() {
    places_->release(*this);
}

std::shared_ptr<McpConnectionPlaces> McpConnectionPlaces::create(std::size_t capacity) {
    return std::shared_ptr<McpConnectionPlaces>(new McpConnectionPlaces(capacity));
}

std::shared_ptr<McpConnectionPlace> McpConnectionPlaces::admit(const Executor& ex) {
    auto place = std::make_shared<McpConnectionPlace>(shared_from_this(), ex);
    std::shared_ptr<McpConnectionPlace> leaving;
    {
        std::lock_guard lock(mutex_);
        if (held_.size() - leaving_ >= capacity_) {
            // Connections told to leave close at once; a newcomer waits for them rather than letting
            // a flood of reconnecting sockets hold twice the places.
            if (leaving_ >= capacity_) return nullptr;
            for (const auto& entry : held_) {
                const McpConnectionPlace& held = *entry.place;
                if (held.leaving_ || held.stage_ == McpConnectionPlace::Stage::serving) continue;
                // None when the place is going anyway (its last owner let go of it).
                leaving = entry.owner.lock();
                if (leaving) break;
            }
            if (!leaving) return nullptr;
            leaving->leaving_ = true;
            ++leaving_;
        }
        place->position_ = held_.insert(held_.end(), McpHeldPlace{place.get(), place});
        place->holding_ = true;
    }
    // Told outside the lock: the connection that wakes may give its place back at once.
    if (leaving) leaving->leave_.notify();
    return place;
}

std::size_t McpConnectionPlaces::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

bool McpConnectionPlaces::set_stage(McpConnectionPlace& place, McpConnectionPlace::Stage stage) {
    std::lock_guard lock(mutex_);
    if (place.leaving_ || !place.holding_) return false;
    place.stage_ = stage;
    return true;
}

void McpConnectionPlaces::release(McpConnectionPlace& place) {
    std::lock_guard lock(mutex_);
    if (!place.holding_) return;
    place.holding_ = false;
    if (place.leaving_) --leaving_;
    held_.erase(place.position_);
}

}  // namespace kavro
