#include "http/version.hpp"

#include <gtest/gtest.h>

namespace {

struct Row {
    int major;
    int minor;
    bool atLeast11;
};

TEST(Version, AtLeast11) {
    const Row rows[] = {
        {0, 9, false},  // a high minor number under major 0 is still old
        {1, 0, false}, {1, 1, true},
        {1, 9, true},  {2, 0, true},  // a later major version counts whatever its minor number
        {3, 0, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(http::atLeast11(r.major, r.minor), r.atLeast11) << r.major << "." << r.minor;
    }
}

}  // namespace
