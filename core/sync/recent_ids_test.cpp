/*
 * Checks that a repeated id keeps its first mark, and that the 257th distinct id evicts the oldest
 * one.
 */
#include "sync/recent_ids.hpp"

#include <gtest/gtest.h>

namespace quillet::sync {
namespace {

using wire::DeliveryStatus;

TEST(RecentIds, KeepsTheFirstMarkAndForgetsTheOldestBeyond256) {
  RecentIds ids;
  ids.remember("a", DeliveryStatus::Superseded);
  ids.remember("a", DeliveryStatus::Applied);
  EXPECT_EQ(ids.find("a"), DeliveryStatus::Superseded);
  EXPECT_EQ(ids.size(), 1u);
  // With "a" already in, 255 more ids fill the capacity of 256 exactly, so nothing is evicted yet.
  for (int n = 0; n < 255; ++n) ids.remember(std::to_string(n), DeliveryStatus::Applied);
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_TRUE(ids.find("a").has_value());
  // The 257th id evicts "a", the front of the order, while "0" stays.
  ids.remember("new", DeliveryStatus::Rejected);
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_FALSE(ids.find("a").has_value());
  EXPECT_EQ(ids.find("0"), DeliveryStatus::Applied);
  EXPECT_EQ(ids.find("new"), DeliveryStatus::Rejected);
}

}  // namespace
}  // namespace quillet::sync
