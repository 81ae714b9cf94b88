// The server's TCP statistics for a speed session ("ACM" metrics): the MTU, ten transmit and
// fourteen receive counters, a transmit and a receive series of (ms, bytes) pairs, and six
// Ethernet counters. They arrive as key=value text after the transfer and are summed over the
// sessions of a test.
//
// Thread safety: a record belongs to one session thread; summing happens after the sessions
// ended.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/key_value_parser.h"

namespace zorvi::engine {

inline constexpr std::array<const char*, 10> kTxCounterNames = {
    "tcptxrtxtmo",    "tcptxrtxfast",       "tcptxpretx",     "tcptxbretx",    "tcptxsndwinclose",
    "tcptxrcvwinupd", "tcptxrcvacktoomuch", "tcptxrcvdupack", "tcptxsndprobe", "tcptxpersisttimeo"};
inline constexpr std::array<const char*, 14> kRxCounterNames = {
    "tcprxpooo", "tcprxbooo",  "tcprxpow",       "tcprxbow",    "tcprxdop",
    "tcprxdob",  "tcprxpdp",   "tcprxpdb",       "tcprxcrcerr", "tcprxboff",
    "tcprxts",   "tcprxprobe", "tcprxwinzeroup", "tcpbyteslost"};
inline constexpr std::array<const char*, 6> kEthCounterNames = {
    "ethrxftl", "ethrxnoal", "ethrxsf", "ethrxcrcerr", "ethrxovr", "ethrxtrunc"};

// A series of (ms, bytes) pairs with a capacity the server announces first.
struct TcpSeries {
  int32_t capacity = 0;
  std::vector<int32_t> ms;
  std::vector<int32_t> bytes;
};

struct TcpStatistics {
  int32_t mtu = 0;
  std::array<int64_t, 10> tx{};
  TcpSeries tx_series;
  std::array<int64_t, 14> rx{};
  TcpSeries rx_series;
  std::array<int64_t, 6> eth{};
};

// The largest series capacity the engine accepts from a server: a bound on what one
// "detail.xsz" value can make it allocate.
inline constexpr int32_t kMaxSeriesCapacity = 1 << 20;

// The statistics table: handlers that fill `stats` from the server's key=value text.
std::vector<KeyHandler> StatisticsHandlers(TcpStatistics* stats);

// Sums the sessions' statistics: mtu of the first session that has one, counters added, series
// merged by ms value within the summed capacity.
TcpStatistics SumStatistics(const std::vector<const TcpStatistics*>& sessions);

// A counter by name (transmit, receive or Ethernet); false for an unknown name.
bool GetStatisticsCounter(const TcpStatistics& stats, std::string_view name, int64_t* value);

}  // namespace zorvi::engine
