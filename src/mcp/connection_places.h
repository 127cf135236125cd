// The places of the local MCP listener: how many connections are served at once, and who gives
// way when all places are taken. Any program of any local account can open connections to the
// endpoint without a token, so a place held by a connection that has not yet sent its whole
// request is only lent: a newcomer that finds every place taken takes the place of the oldest such
// connection, which is told to leave. A connection whose whole request has come keeps its place
// until its reply is out; when every place is held that way, the newcomer is refused.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "util/async.h"

namespace kavro {

class McpConnectionPlace;
class McpConnectionPlaces;

// An entry of the places' list. A place removes its entry (under the places' lock) before it is
// gone, so `place` can be read while the lock is held; `owner` keeps a place that is being told to
// leave alive until it has been told.
struct McpHeldPlace {
    McpConnectionPlace* place;
    std::weak_ptr<McpConnectionPlace> owner;
};

// One connection's place. Released (at the latest) when the object goes.
class McpConnectionPlace {
  public:
    McpConnectionPlace(std::shared_ptr<McpConnectionPlaces> places, const Executor& ex);
    ~McpConnectionPlace();
    McpConnectionPlace(const McpConnectionPlace&) = delete;
    McpConnectionPlace& operator=(const McpConnectionPlace&) = delete;

    // The whole request has come: the place is kept until `finishing`. False when a newcomer has
    // already taken it; the connection must then close without serving.
    bool serving();
    // The reply is out (or given up): the place may go to a newcomer again.
    void finishing();
    // Gives the place back. Idempotent.
    void release();

    // Fires when a newcomer has taken this place; the connection then closes at once.
    WakeSignal::Waiter& told_to_leave() { return leave_waiter_; }

  private:
    friend class McpConnectionPlaces;
    enum class Stage { reading, serving, finishing };

    std::shared_ptr<McpConnectionPlaces> places_;
    WakeSignal leave_;
    WakeSignal::Waiter leave_waiter_;
    // Guarded by the places' lock.
    Stage stage_ = Stage::reading;
    bool leaving_ = false;
    bool holding_ = false;
    std::list<McpHeldPlace>::iterator position_;
};

class McpConnectionPlaces : public std::enable_shared_from_this<McpConnectionPlaces> {
  public:
    static std::shared_ptr<McpConnectionPlaces> create(std::size_t capacity);

    // A place for a connection just accepted, or none when every place is held by a connection
    // being served (the newcomer is then closed).
    std::shared_ptr<McpConnectionPlace> admit(const Executor& ex);

    // Connections holding a place, those told to leave included.
    std::size_t held() const;

  private:
    friend class McpConnectionPlace;
    explicit McpConnectionPlaces(std::size_t capacity) : capacity_(capacity) {}
    bool set_stage(McpConnectionPlace& place, McpConnectionPlace::Stage stage);
    void release(McpConnectionPlace& place);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    // In the order of admission: the front is the oldest.
    std::list<McpHeldPlace> held_;
    std::size_t leaving_ = 0;
};

}  // namespace kavro
