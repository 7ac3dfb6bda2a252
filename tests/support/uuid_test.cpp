#include "cua/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(Uuid, IsLowercaseHyphenatedVersion4WithRfc4122Variant) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    const std::string id = cua::new_uuid_v4();
    EXPECT_EQ(id.size(), 36U);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(Uuid, FreshValuesDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) seen.insert(cua::new_uuid_v4());
  EXPECT_EQ(seen.size(), 500U);
}

TEST(Uuid, RandomBitsVaryInEveryFreePosition) {
  // Over many values, every hex digit except the fixed version digit takes
  // several values: no position is stuck (for example by a short read).
  std::vector<std::set<char>> digits(36);
  for (int i = 0; i < 200; ++i) {
    const std::string id = cua::new_uuid_v4();
    for (std::size_t k = 0; k < id.size(); ++k) digits[k].insert(id[k]);
  }
  for (std::size_t k = 0; k < 36; ++k) {
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      EXPECT_EQ(digits[k], std::set<char>{'-'});
    } else if (k == 14) {
      EXPECT_EQ(digits[k], std::set<char>{'4'});
    } else if (k == 19) {
      EXPECT_EQ(digits[k], (std::set<char>{'8', '9', 'a', 'b'}));
    } else {
      EXPECT_GE(digits[k].size(), 8U) << "position " << k;
    }
  }
}

}  // namespace
