/*
 * Rations the connections of a service at two levels: how many may be open at once, and how many
 * of those may hold a place to read and serve a request. A connection enters, reports its bytes,
 * waits in a first-come line for a place, moves from reading to serving, and gives the place back
 * when it finishes or is released. When either level is full, a connection that has been too slow
 * is told to leave in favour of another. One mutex in the shared object guards the counts, the
 * line and the stages; wake-ups are collected under it and sent after it is unlocked.
 */
#include "mcp/connection_places.h"

#include <algorithm>

namespace kavro {

namespace {

// How often a connection waiting in line looks again whether a reader has stalled meanwhile.
constexpr std::chrono::milliseconds kLineCheck{100};
// After descriptors ran out, how long the service opens fewer connections before it tries its
// whole share again.
constexpr std::chrono::seconds kFewerOpeningsFor{60};
// The fewest connections open at once whose leaving is worth giving memory back for.
constexpr std::size_t kCrowd = 64;

}  // namespace

McpConnectionPlace::McpConnectionPlace(std::shared_ptr<McpConnectionPlaces> places, const Executor& ex,
                                       Clock::time_point now)
    : places_(std::move(places)),
      leave_(ex),
      leave_waiter_(leave_.waiter()),
      granted_(ex),
      accepted_at_(now),
      last_byte_at_(now) {}

// The shared object keeps raw pointers to this place in its list and line, so they must be gone
// before the memory is.
McpConnectionPlace::~McpConnectionPlace() {
    release();
}

// The waiter is taken before the first try, so a grant that lands between the try and the wait is
// not lost. Each wait lasts at most kLineCheck, and every retry serves the line again, which is
// how a reader that stalls meanwhile gets noticed.
awaitable<bool> McpConnectionPlace::take_place(Clock::time_point deadline) {
    auto granted = granted_.waiter();
    if (try_take_place(Clock::now())) co_return true;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        (void)co_await with_timeout(granted.wait(), std::min<Clock::duration>(deadline - now, kLineCheck));
        if (granted.fired()) granted = granted_.waiter();
        if (try_take_place(Clock::now())) co_return true;
    }
    // A grant may have come between the last try and this lock, so the stage decides. A connection
    // still in line leaves it, or a later grant would go to one that has given up.
    bool placed = false;
    {
        std::lock_guard lock(places_->mutex_);
        placed = stage_ == Stage::reading && !leaving_;
        if (stage_ == Stage::waiting) {
            places_->leave_the_line(*this);
            stage_ = Stage::done;
        }
    }
    co_return placed;
}

bool McpConnectionPlace::try_take_place(Clock::time_point now) {
    McpConnectionPlaces::News news;
    bool placed = false;
    {
        std::lock_guard lock(places_->mutex_);
        // Joins the line once: later calls find the stage waiting and keep their position.
        if ((stage_ == Stage::silent || stage_ == Stage::heading) && !leaving_) {
            stage_ = Stage::waiting;
            places_->line_.push_back(this);
        }
        if (stage_ == Stage::waiting) places_->serve_the_line(now, news);
        placed = (stage_ == Stage::reading || stage_ == Stage::serving) && !leaving_;
    }
    news.deliver(*places_);
    return placed;
}

McpConnectionPlace::Clock::time_point McpConnectionPlace::placed_at() const {
    std::lock_guard lock(places_->mutex_);
    return placed_at_;
}

// The byte count feeds the speed check in stalled(); it starts again from zero when a place is
// granted, so bytes sent while in line do not count for the reader.
void McpConnectionPlace::note_bytes(std::size_t n, Clock::time_point now) {
    if (n == 0) return;
    std::lock_guard lock(places_->mutex_);
    if (stage_ == Stage::silent) {
        stage_ = Stage::heading;
        first_byte_at_ = now;
    }
    bytes_ += n;
    last_byte_at_ = now;
}

// Ends the stall check for this connection, which covers readers but not those being served. False
// when it was told to leave first, as its place has then been handed on.
bool McpConnectionPlace::serving() {
    std::lock_guard lock(places_->mutex_);
    if (leaving_ || stage_ != Stage::reading) return false;
    stage_ = Stage::serving;
    return true;
}

// Gives the place to the next in line while the connection itself stays open and still counts as
// open until release().
void McpConnectionPlace::finishing() {
    McpConnectionPlaces::News news;
    {
        std::lock_guard lock(places_->mutex_);
        if (stage_ == Stage::closed || stage_ == Stage::done) return;
        news.freed = give_back_place();
        stage_ = Stage::done;
        places_->serve_the_line(Clock::now(), news);
    }
    news.deliver(*places_);
}

// May be called repeatedly; the closed stage makes later calls do nothing. True means a crowd has
// gone: after a peak of 100 open connections, that is when 25 are left. The peak then restarts at
// 25, so the next true needs a new crowd of at least kCrowd.
bool McpConnectionPlace::release() {
    McpConnectionPlaces::News news;
    bool crowd_left = false;
    {
        std::lock_guard lock(places_->mutex_);
        if (stage_ == Stage::closed) return false;
        give_back_place();
        if (leaving_) --places_->leaving_;
        places_->open_.erase(position_);
        stage_ = Stage::closed;
        news.freed = true;
        places_->serve_the_line(Clock::now(), news);
        const std::size_t open = places_->open_.size();
        if (places_->crowd_ >= kCrowd && open * 4 <= places_->crowd_) {
            places_->crowd_ = open;
            crowd_left = true;
        }
    }
    news.deliver(*places_);
    return crowd_left;
}

bool McpConnectionPlace::give_back_place() {
    if (stage_ == Stage::waiting) places_->leave_the_line(*this);
    // A place told to leave was given to another already.
    if ((stage_ != Stage::reading && stage_ != Stage::serving) || leaving_) return false;
    --places_->placed_;
    return true;
}

// Must run without the mutex held: dropping the last reference to a place runs its destructor, and
// release() locks that mutex.
void McpConnectionPlaces::News::deliver(McpConnectionPlaces& places) {
    for (const auto& place : granted) place->granted_.notify();
    for (const auto& place : told) place->leave_.notify();
    if (freed) places.freed_.notify();
}

McpConnectionPlaces::McpConnectionPlaces(McpPlaceRules rules, const Executor& ex)
    : rules_(rules), openings_(std::max<std::size_t>(rules.openings, 1)), freed_(ex), ending_(ex) {
    rules_.openings = openings_;
}

std::shared_ptr<McpConnectionPlaces> McpConnectionPlaces::create(McpPlaceRules rules, const Executor& ex) {
    return std::shared_ptr<McpConnectionPlaces>(new McpConnectionPlaces(rules, ex));
}

bool McpConnectionPlaces::has_room(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return opening_free(now);
}

// Needs the mutex held. Connections told to leave are not counted although they are still open.
// The full share comes back here, on the first check after the reduced period.
bool McpConnectionPlaces::opening_free(Clock::time_point now) {
    if (openings_ < rules_.openings && now >= fewer_until_) openings_ = rules_.openings;
    return open_.size() - leaving_ < openings_;
}

// True can come before the connection told to leave has closed, so more than openings_ may be open
// for a while; the check on leaving_ bounds how many this adds.
bool McpConnectionPlaces::make_room(Clock::time_point now) {
    News news;
    bool room = false;
    {
        std::lock_guard lock(mutex_);
        if (opening_free(now)) {
            room = true;
        } else if (leaving_ < openings_) {
            // The oldest still on its head that has been silent too long or has stalled: one that
            // sent nothing loses nothing.
            for (McpConnectionPlace* place : open_) {
                if (place->leaving_) continue;
                const bool gives_way = place->stage_ == McpConnectionPlace::Stage::silent
                                           ? now - place->accepted_at_ >= rules_.silent_grace
                                           : place->stage_ == McpConnectionPlace::Stage::heading &&
                                                 stalled(*place, place->first_byte_at_, now);
                if (!gives_way) continue;
                if (!place->weak_from_this().lock()) continue;  // closing anyway
                tell_to_leave(*place, news);
                room = true;
                break;
            }
        }
    }
    news.deliver(*this);
    return room;
}

// Does not check for room itself. Adding at the end keeps open_ in order of arrival, so the
// searches from its front find the oldest first.
std::shared_ptr<McpConnectionPlace> McpConnectionPlaces::enter(const Executor& ex, Clock::time_point now) {
    auto place = std::make_shared<McpConnectionPlace>(shared_from_this(), ex, now);
    std::lock_guard lock(mutex_);
    place->position_ = open_.insert(open_.end(), place.get());
    crowd_ = std::max(crowd_, open_.size());
    return place;
}

// Shrinks the share to one below what is open and staying, never under 1 and never upwards: with
// 50 staying and a share of 200 it becomes 49. Another shortage restarts the period.
void McpConnectionPlaces::descriptors_ran_out() {
    std::lock_guard lock(mutex_);
    const std::size_t staying = open_.size() - leaving_;
    openings_ = std::max<std::size_t>(1, std::min(openings_, staying > 1 ? staying - 1 : 1));
    fewer_until_ = Clock::now() + kFewerOpeningsFor;
}

WakeSignal::Waiter McpConnectionPlaces::freed() {
    return freed_.waiter();
}

void McpConnectionPlaces::program_ends() {
    program_ending_ = true;
    ending_.notify();
}

std::size_t McpConnectionPlaces::open() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

std::size_t McpConnectionPlaces::placed() const {
    std::lock_guard lock(mutex_);
    return placed_;
}

std::size_t McpConnectionPlaces::openings() const {
    std::lock_guard lock(mutex_);
    return openings_;
}

std::size_t McpConnectionPlaces::waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
}

// With a grace of 5 s and a floor of 100 bytes per second, a connection 15 s in is judged on the
// 10 s beyond the grace: 999 bytes is stalled, 1000 is not. A full grace without a byte is stalled
// whatever the total.
bool McpConnectionPlaces::stalled(const McpConnectionPlace& place, Clock::time_point since,
                                  Clock::time_point now) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (place.leaving_ || now - since < rules_.grace) return false;
    if (now - place.last_byte_at_ >= rules_.grace) return true;
    const auto beyond =
        static_cast<std::uint64_t>(duration_cast<milliseconds>(now - since - rules_.grace).count());
    return place.bytes_ * 1000 < static_cast<std::uint64_t>(rules_.floor_bytes_per_second) * beyond;
}

// The place stays in open_ until release(), which takes it off leaving_ again. A reader's place is
// freed at once, so give_back_place() must not count it a second time.
void McpConnectionPlaces::tell_to_leave(McpConnectionPlace& place, News& news) {
    place.leaving_ = true;
    ++leaving_;
    if (place.stage_ == McpConnectionPlace::Stage::reading) --placed_;
    // The lock yields nothing when the last owner is gone and the destructor is waiting for the
    // mutex; such a place needs no wake-up.
    if (auto owner = place.weak_from_this().lock()) news.told.push_back(std::move(owner));
}

void McpConnectionPlaces::leave_the_line(McpConnectionPlace& place) {
    if (const auto at = std::find(line_.begin(), line_.end(), &place); at != line_.end()) line_.erase(at);
}

// With two places taken, one reader stalled and two waiting, the first in line replaces the
// stalled reader and the second keeps waiting.
void McpConnectionPlaces::serve_the_line(Clock::time_point now, News& news) {
    while (!line_.empty()) {
        if (placed_ >= rules_.places) {
            // The oldest reader that has stalled gives way.
            McpConnectionPlace* stalled_reader = nullptr;
            for (McpConnectionPlace* place : open_) {
                if (place->stage_ == McpConnectionPlace::Stage::reading &&
                    stalled(*place, place->placed_at_, now)) {
                    stalled_reader = place;
                    break;
                }
            }
            if (stalled_reader == nullptr) return;
            tell_to_leave(*stalled_reader, news);
        }
        McpConnectionPlace* next = line_.front();
        line_.pop_front();
        next->stage_ = McpConnectionPlace::Stage::reading;
        // The stall clock starts at the grant, so time spent in line is not held against the new
        // reader.
        next->placed_at_ = now;
        next->last_byte_at_ = now;
        next->bytes_ = 0;
        ++placed_;
        if (auto owner = next->weak_from_this().lock()) news.granted.push_back(std::move(owner));
    }
}

}  // namespace kavro
