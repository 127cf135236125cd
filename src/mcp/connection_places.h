// The connections of the local MCP listener: how many are open at once (its openings), how many
// read a request's body or are served at once (its places), and who gives way when they are all
// taken.
//
// Any program of any local account can open connections to the endpoint without a token, so
// sockets that send nothing, or trickle, must not lock agents out; but agents come in bursts, and
// a burst must be served, not cut off. So:
//   - A connection reads its request head (a few hundred bytes) in the opening it was accepted
//     into, without a place. When every opening is used and a newcomer waits, the oldest connection
//     that has sent nothing for longer than the silent grace after its accept gives way without a
//     word, or the oldest whose head has stalled (past the grace after its first byte, and no
//     byte for the grace or less than the floor's pace since) with 408. Otherwise the newcomer
//     waits in the listen backlog.
//   - A connection whose head is whole asks for a place and waits in line for one, in the order of
//     asking. A place goes to the next in line when its reply is out. A connection still reading
//     its body gives its place to the first in line once it has stalled: past the grace after it
//     got its place, with no byte for the grace or slower than the floor since. It hears why (408).
//   - A connection being served keeps its place to the end of its reply.
// The silent grace is longer than a busy client process lags between the accept and its first
// write, so that a burst of one process's agents is served whole; the grace is far longer than an
// agent takes to write a request it has begun, and both are shorter than a request's time limit,
// so that idle and slow sockets hold an opening or a place for a moment only once others need it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "util/async.h"

namespace kavro {

class McpConnectionPlaces;

struct McpPlaceRules {
    // Connections reading a body or being served at once.
    std::size_t places = 64;
    // Connections open at once, the places' included.
    std::size_t openings = 1024;
    std::chrono::milliseconds grace{1000};
    std::size_t floor_bytes_per_second = 64 * 1024;
    std::chrono::milliseconds silent_grace{6000};
};

// One accepted connection's standing. Given back (at the latest) when the object goes.
class McpConnectionPlace : public std::enable_shared_from_this<McpConnectionPlace> {
  public:
    using Clock = std::chrono::steady_clock;

    McpConnectionPlace(std::shared_ptr<McpConnectionPlaces> places, const Executor& ex,
                       Clock::time_point now);
    ~McpConnectionPlace();
    McpConnectionPlace(const McpConnectionPlace&) = delete;
    McpConnectionPlace& operator=(const McpConnectionPlace&) = delete;

    // The head is whole: waits in line for a place until `deadline`; true once it has one (at once
    // when one is free).
    awaitable<bool> take_place(Clock::time_point deadline);
    // The same without waiting: one turn of the line, as at `now`. For the line's own use and tests.
    bool try_take_place(Clock::time_point now);
    // When the place was taken (reading deadlines count from it).
    Clock::time_point placed_at() const;
    // Bytes of the request have come (they keep a connection from being judged stalled). The first
    // ones end its silence: from then on its head is judged by its pace.
    void note_bytes(std::size_t n, Clock::time_point now = Clock::now());
    // The whole request has come: the place is kept to the end of the reply. False when the
    // connection stalled and its place went to another; it must then close without serving.
    bool serving();
    // The reply is out (or given up): the place goes to the next in line.
    void finishing();
    // The connection closes. Idempotent. True when its close brings the open connections down to
    // a quarter of the most that were open at once since the last such close, and that most was a
    // crowd (64 or more): the memory the crowd took can then be given back to the system, once
    // for every such fall rather than at every close.
    bool release();

    // Fires when the connection must give way: it stalled on its head while a newcomer needed its
    // opening, or on its body while one in line needed its place.
    WakeSignal::Waiter& told_to_leave() { return leave_waiter_; }
    McpConnectionPlaces& places() { return *places_; }

  private:
    friend class McpConnectionPlaces;
    enum class Stage { silent, heading, waiting, reading, serving, done, closed };

    // Leaves the line, or gives the place back; true when a place was given back. Places' lock held.
    bool give_back_place();

    std::shared_ptr<McpConnectionPlaces> places_;
    WakeSignal leave_;
    WakeSignal::Waiter leave_waiter_;
    WakeSignal granted_;
    // Guarded by the places' lock.
    Stage stage_ = Stage::silent;
    bool leaving_ = false;
    Clock::time_point accepted_at_;
    Clock::time_point first_byte_at_;
    Clock::time_point placed_at_;
    Clock::time_point last_byte_at_;
    std::uint64_t bytes_ = 0;
    std::list<McpConnectionPlace*>::iterator position_;
};

class McpConnectionPlaces : public std::enable_shared_from_this<McpConnectionPlaces> {
  public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<McpConnectionPlaces> create(McpPlaceRules rules, const Executor& ex);

    // Whether an opening is free, without making one.
    bool has_room(Clock::time_point now = Clock::now());
    // Whether a newcomer may be accepted now. When every opening is used, the oldest connection
    // silent past its grace or stalled on its head is told to leave to make room (and true is
    // given).
    bool make_room(Clock::time_point now = Clock::now());
    // A connection just accepted: it holds an opening, no place.
    std::shared_ptr<McpConnectionPlace> enter(const Executor& ex, Clock::time_point now = Clock::now());
    // Accepting failed for want of descriptors with the connections open now: from now on fewer
    // are opened, so that the rest of the program keeps descriptors for its own files.
    void descriptors_ran_out();
    // Fires after a connection has closed or given its place back.
    WakeSignal::Waiter freed();
    // The program ends: every connection that has sent nothing yet is to go at once, and so is one
    // accepted from now on unless its request has come already. Any thread.
    void program_ends();
    // Fires once the program ends; make the waiter before asking `program_ending`.
    WakeSignal::Waiter end_of_program() { return ending_.waiter(); }
    bool program_ending() const { return program_ending_.load(); }

    std::size_t open() const;
    std::size_t placed() const;
    std::size_t openings() const;
    std::size_t waiting() const;

  private:
    friend class McpConnectionPlace;
    McpConnectionPlaces(McpPlaceRules rules, const Executor& ex);

    // Whether an opening is free, the full share of them back once the time of fewer is over.
    // Lock held.
    bool opening_free(Clock::time_point now);
    // What to tell whom once the lock is released: a place given, or an order to leave.
    struct News {
        std::vector<std::shared_ptr<McpConnectionPlace>> granted;
        std::vector<std::shared_ptr<McpConnectionPlace>> told;
        bool freed = false;
        void deliver(McpConnectionPlaces& places);
    };

    // Gives free places, and those of stalled readers, to the line in its order. Lock held.
    void serve_the_line(Clock::time_point now, News& news);
    // Past the grace since `since`, and no byte for the grace or fewer bytes than the floor's pace
    // since the grace ended.
    bool stalled(const McpConnectionPlace& place, Clock::time_point since, Clock::time_point now) const;
    // Lock held.
    void tell_to_leave(McpConnectionPlace& place, News& news);
    void leave_the_line(McpConnectionPlace& place);

    McpPlaceRules rules_;
    mutable std::mutex mutex_;
    std::size_t openings_;
    // Every open connection, in the order of acceptance: the front is the oldest.
    std::list<McpConnectionPlace*> open_;
    std::size_t placed_ = 0;
    // Connections told to leave that have not closed yet.
    std::size_t leaving_ = 0;
    std::deque<McpConnectionPlace*> line_;
    // Until when fewer connections are opened, after descriptors ran out.
    Clock::time_point fewer_until_{};
    // The most connections open at once since the last fall to a quarter of them.
    std::size_t crowd_ = 0;
    WakeSignal freed_;
    std::atomic<bool> program_ending_{false};
    WakeSignal ending_;
};

}  // namespace kavro
