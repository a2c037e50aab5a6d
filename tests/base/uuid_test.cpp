/*
 * Makes a thousand ids and checks that each has the version 4 shape in lower case and that none
 * comes twice.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/uuid_shape.hpp"

namespace tolvaranix::base {
namespace {

TEST(NewUuidV4, LowerCaseVersion4AndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(testing::is_uuid_shape(id)) << id;
        // Character 14 opens the third group and holds the version; 19 opens the fourth, where the
        // variant bits leave 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tolvaranix::base
