// The downstream exchange's rule for what one wait brought, one row per case.
#include "engine/capacity/capacity_stream.h"

#include <gtest/gtest.h>

namespace zorvi::engine {
namespace {

struct Row {
  bool data_seen;
  uint16_t type;  // 0: the wait timed out
  DownstreamAction want;
};

TEST(DownstreamActionTest, WhatOneWaitBrought) {
  const Row rows[] = {
      {false, kCapDownstreamData, DownstreamAction::kCount},
      {true, kCapDownstreamData, DownstreamAction::kCount},
      {false, 0, DownstreamAction::kSendAgain},
      {true, 0, DownstreamAction::kStreamOver},
      // The server's refusal before any data: its limit, not a path that lost everything.
      {false, kCapServerError, DownstreamAction::kRefused},
      {true, kCapServerError, DownstreamAction::kStreamOver},
      {false, kCapBeginUpstreamAck, DownstreamAction::kSendAgainQuiet},
      {true, kCapUpstreamResultPage, DownstreamAction::kStreamOver},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(NextDownstreamAction(row.data_seen, row.type), row.want)
        << "data seen " << row.data_seen << ", type " << row.type;
  }
}

}  // namespace
}  // namespace zorvi::engine
