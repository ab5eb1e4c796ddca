#include "http/status_body.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusBody, BodilessCodes) {
    // Every 1xx, and 204 and 304 besides, never carry a body.
    for (const int status : {100, 101, 150, 199}) {
        EXPECT_TRUE(http::isInformational(status)) << status;
        EXPECT_FALSE(http::statusAllowsBody(status)) << status;
    }
    for (const int status : {204, 304}) {
        EXPECT_FALSE(http::isInformational(status)) << status;
        EXPECT_FALSE(http::statusAllowsBody(status)) << status;
    }
    // Their neighbours do, and so does any three digits an upstream may send outside 100..599.
    for (const int status : {0, 99, 200, 203, 205, 206, 303, 305, 404, 999}) {
        EXPECT_FALSE(http::isInformational(status)) << status;
        EXPECT_TRUE(http::statusAllowsBody(status)) << status;
    }
}

}  // namespace
