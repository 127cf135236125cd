// Who gets a place, who waits and who gives way when the listener's connections are all taken: a
// burst waits in line and is served in order, only connections that sent nothing past their silent
// grace or stalled past their grace give way, and a connection being served never does.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "mcp/connection_places.h"

using namespace kavro;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Place = std::shared_ptr<McpConnectionPlace>;

class ConnectionPlacesTest : public ::testing::Test {
  protected:
    void make(std::size_t places, std::size_t openings) {
        places_ = McpConnectionPlaces::create({places, openings, 1000ms, 1000, 3000ms}, io_.get_executor());
    }
    Place enter(Clock::time_point at) { return places_->enter(io_.get_executor(), at); }
    static bool told(const Place& place) { return place->told_to_leave().fired(); }

    boost::asio::io_context io_;
    std::shared_ptr<McpConnectionPlaces> places_;
    const Clock::time_point t0_ = Clock::now();
};

}  // namespace

TEST_F(ConnectionPlacesTest, ABurstWaitsInLineAndIsServedInItsOrder) {
    make(3, 10);
    std::vector<Place> burst;
    for (int i = 0; i < 6; ++i) burst.push_back(enter(t0_));
    std::vector<bool> placed;
    for (const auto& place : burst) placed.push_back(place->try_take_place(t0_));
    EXPECT_EQ(placed, (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_EQ(places_->waiting(), 3u);

    // Long after the grace, readers whose requests came whole are being served: nobody gives way.
    ASSERT_TRUE(burst[0]->serving());
    ASSERT_TRUE(burst[1]->serving());
    burst[2]->note_bytes(500, t0_ + 10ms);
    ASSERT_TRUE(burst[2]->serving());
    EXPECT_FALSE(burst[5]->try_take_place(t0_ + 1h));
    for (const auto& place : burst) EXPECT_FALSE(told(place));

    // A reply that is out gives its place to the first in line, not to whoever asks next (places
    // given back are given at once, at the present time). The asks bear a moment taken before that,
    // so that however slowly this runs they come within the grace of the place given.
    const auto soon = Clock::now() + 100ms;
    burst[1]->finishing();
    EXPECT_FALSE(burst[5]->try_take_place(soon));
    EXPECT_TRUE(burst[3]->try_take_place(soon));
    burst[0]->release();
    burst[2]->release();
    EXPECT_TRUE(burst[4]->try_take_place(soon));
    EXPECT_TRUE(burst[5]->try_take_place(soon));
    EXPECT_EQ(places_->placed(), 3u);
    EXPECT_EQ(places_->waiting(), 0u);
    // Going away gives everything back.
    burst.clear();
    EXPECT_EQ(places_->placed(), 0u);
    EXPECT_EQ(places_->open(), 0u);
}

TEST_F(ConnectionPlacesTest, OnlyReadersStalledPastTheirGraceGiveTheirPlaceToTheLine) {
    make(3, 10);
    // Placed at t0: one sends nothing more, one trickles, one keeps the floor's pace.
    const Place silent = enter(t0_);
    const Place trickling = enter(t0_);
    const Place steady = enter(t0_);
    for (const auto& place : {silent, trickling, steady}) ASSERT_TRUE(place->try_take_place(t0_));
    const Place newcomer = enter(t0_ + 500ms);
    const Place later = enter(t0_ + 500ms);
    const Place last = enter(t0_ + 500ms);

    // Within the grace nobody gives way, however slow.
    EXPECT_FALSE(newcomer->try_take_place(t0_ + 999ms));
    for (const auto& place : {silent, trickling, steady}) EXPECT_FALSE(told(place));

    // Past it, the reader without a byte for the grace goes first (the oldest stalled)...
    for (int i = 1; i <= 20; ++i) {
        trickling->note_bytes(1, t0_ + i * 100ms);
        steady->note_bytes(100, t0_ + i * 100ms);
    }
    EXPECT_TRUE(newcomer->try_take_place(t0_ + 1500ms));
    EXPECT_TRUE(told(silent));
    EXPECT_FALSE(silent->serving());
    // ...then the one that sends, but slower than the floor; the steady one keeps its place.
    EXPECT_TRUE(later->try_take_place(t0_ + 2000ms));
    EXPECT_TRUE(told(trickling));
    EXPECT_FALSE(last->try_take_place(t0_ + 2000ms));
    EXPECT_FALSE(told(steady));
    EXPECT_TRUE(steady->serving());
    // Newcomers have their own grace from the moment they got their place.
    EXPECT_FALSE(last->try_take_place(t0_ + 2400ms));
    EXPECT_FALSE(told(newcomer));
    EXPECT_TRUE(last->try_take_place(t0_ + 2900ms));
    EXPECT_TRUE(told(newcomer));
    EXPECT_FALSE(told(later)) << "placed at 2 s, within its grace";
    EXPECT_EQ(places_->placed(), 3u);
}

// A connection that has sent nothing may belong to a busy client that has not got round to writing
// yet: it keeps its opening for the silent grace, while one that began its head and stalled gives
// way past the (shorter) grace after its first byte.
TEST_F(ConnectionPlacesTest, SilentOnesGiveTheirOpeningPastTheSilentGraceAndStalledHeadsPastTheGrace) {
    make(2, 3);
    Place silent = enter(t0_);
    Place trickler = enter(t0_ + 100ms);
    trickler->note_bytes(1, t0_ + 200ms);
    Place reading = enter(t0_);
    ASSERT_TRUE(reading->try_take_place(t0_));  // its head came whole
    EXPECT_FALSE(places_->make_room(t0_ + 1100ms));
    for (const auto& place : {silent, trickler, reading}) EXPECT_FALSE(told(place));

    // Past the grace after its first byte the trickler goes, and its opening is the newcomer's at
    // once; the older silent one stays within its silent grace.
    EXPECT_TRUE(places_->make_room(t0_ + 1250ms));
    EXPECT_TRUE(told(trickler));
    EXPECT_FALSE(told(silent));
    Place third = enter(t0_ + 1250ms);
    EXPECT_FALSE(places_->make_room(t0_ + 2900ms));
    EXPECT_FALSE(told(silent));
    EXPECT_TRUE(places_->make_room(t0_ + 3000ms));
    EXPECT_TRUE(told(silent));

    // A late first byte starts the head's own grace: the newcomer that wrote at last is not shed
    // for its age, only once it stalls; one with a place is never shed, however old.
    Place fourth = enter(t0_ + 3000ms);
    third->note_bytes(1, t0_ + 3500ms);
    EXPECT_FALSE(places_->make_room(t0_ + 4400ms));
    EXPECT_FALSE(told(third));
    EXPECT_FALSE(told(reading));
    // Those told count until they have closed, but not twice.
    EXPECT_EQ(places_->open(), 5u);
    silent->release();
    trickler->release();
    EXPECT_EQ(places_->open(), 3u);
    EXPECT_FALSE(places_->make_room(t0_ + 4400ms));
    EXPECT_TRUE(places_->make_room(t0_ + 4600ms));
    EXPECT_TRUE(told(third));
    EXPECT_FALSE(told(fourth));
    third->release();
    reading->finishing();
    reading->release();
    EXPECT_TRUE(places_->make_room(t0_ + 4600ms));
}

TEST_F(ConnectionPlacesTest, RunningOutOfDescriptorsOpensFewerConnectionsForAWhile) {
    make(2, 10);
    std::vector<Place> open;
    for (int i = 0; i < 6; ++i) open.push_back(enter(t0_));
    EXPECT_TRUE(places_->make_room(t0_));
    places_->descriptors_ran_out();
    EXPECT_EQ(places_->openings(), 5u);
    // Those open are served all the same, and none is let in beside them until one closes.
    open.pop_back();
    EXPECT_FALSE(places_->make_room(t0_ + 500ms));
    open.pop_back();
    EXPECT_TRUE(places_->make_room(t0_ + 500ms));
    // A while later the service tries its whole share again.
    EXPECT_TRUE(places_->make_room(Clock::now() + 1h));
    EXPECT_EQ(places_->openings(), 10u);
}

TEST_F(ConnectionPlacesTest, ACrowdsLeavingIsToldOnceForEveryFallToAQuarter) {
    make(4, 2000);
    std::vector<Place> open;
    for (int i = 0; i < 1024; ++i) open.push_back(enter(t0_));
    // How many stay open after each close that tells of it.
    std::vector<std::size_t> told_at;
    const auto close_all = [&] {
        while (!open.empty()) {
            const bool told = open.back()->release();
            open.pop_back();
            if (told) told_at.push_back(open.size());
        }
    };
    close_all();
    EXPECT_EQ(told_at, (std::vector<std::size_t>{256, 64, 16}));
    // Fewer than 64 at once are no crowd.
    told_at.clear();
    for (int i = 0; i < 63; ++i) open.push_back(enter(t0_));
    close_all();
    EXPECT_TRUE(told_at.empty());
}
