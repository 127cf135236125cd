// Who gives way when every place of the listener is taken: the oldest connection without a whole
// request, never one being served, and nobody when all are served.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "mcp/connection_places.h"

using namespace kavro;

namespace {

class ConnectionPlacesTest : public ::testing::Test {
  protected:
    std::shared_ptr<McpConnectionPlace> admit() { return places_->admit(io_.get_executor()); }
    static bool told(const std::shared_ptr<McpConnectionPlace>& place) {
        return place->told_to_leave().fired();
    }

    boost::asio::io_context io_;
    std::shared_ptr<McpConnectionPlaces> places_ = McpConnectionPlaces::create(3);
};

}  // namespace

TEST_F(ConnectionPlacesTest, ANewcomerTakesThePlaceOfTheOldestConnectionStillReading) {
    auto reading = admit();
    auto served = admit();
    auto finishing = admit();
    ASSERT_TRUE(reading && served && finishing);
    ASSERT_TRUE(served->serving());
    ASSERT_TRUE(finishing->serving());
    finishing->finishing();
    EXPECT_EQ(places_->held(), 3u);

    // The oldest that is not being served goes first, then the one whose reply is out.
    auto first = admit();
    ASSERT_TRUE(first);
    EXPECT_TRUE(told(reading));
    EXPECT_FALSE(told(served));
    EXPECT_FALSE(told(finishing));
    // A place that was taken cannot be served any more.
    EXPECT_FALSE(reading->serving());
    reading->release();

    auto second = admit();
    ASSERT_TRUE(second);
    EXPECT_TRUE(told(finishing));
    EXPECT_FALSE(told(served));
    finishing->release();
    EXPECT_EQ(places_->held(), 3u);

    // Then the newcomers themselves, oldest first.
    auto third = admit();
    ASSERT_TRUE(third);
    EXPECT_TRUE(told(first));
    EXPECT_FALSE(told(second));
}

TEST_F(ConnectionPlacesTest, WhenEveryPlaceIsServedTheNewcomerIsRefused) {
    std::vector<std::shared_ptr<McpConnectionPlace>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(admit());
        ASSERT_TRUE(held.back() && held.back()->serving());
    }
    EXPECT_FALSE(admit());
    EXPECT_EQ(places_->held(), 3u);
    for (const auto& place : held) EXPECT_FALSE(told(place));
    // A place given back (twice does no harm) is free again.
    held[1]->release();
    held[1]->release();
    EXPECT_EQ(places_->held(), 2u);
    auto newcomer = admit();
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(places_->held(), 3u);
    // Going away gives the place back too.
    newcomer.reset();
    EXPECT_EQ(places_->held(), 2u);
}

TEST_F(ConnectionPlacesTest, ConnectionsToldToLeaveDoNotMakeRoomTwice) {
    // Three reading connections all told to leave, none gone yet: a fourth newcomer waits for them.
    std::vector<std::shared_ptr<McpConnectionPlace>> old;
    for (int i = 0; i < 3; ++i) old.push_back(admit());
    std::vector<std::shared_ptr<McpConnectionPlace>> newcomers;
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(admit());
        ASSERT_TRUE(newcomers.back());
        EXPECT_TRUE(told(old[static_cast<std::size_t>(i)]));
    }
    EXPECT_EQ(places_->held(), 6u);
    EXPECT_FALSE(admit());
    old[0]->release();
    auto next = admit();
    ASSERT_TRUE(next);
    EXPECT_TRUE(told(newcomers[0]));
}
