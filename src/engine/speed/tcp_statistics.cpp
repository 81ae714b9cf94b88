#include "engine/speed/tcp_statistics.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/decimal.h"

namespace zorvi::engine {
namespace {

// The server's numbers are plain decimal digits. A value that is no number, or that does not fit
// the field it is meant for, is refused: the field keeps what it had, nothing is wrapped or cut.
constexpr DecimalRules kServerNumber{.leading_blanks = false};

// Counters go out as 32-bit unsigned values (page texts and reports).
std::optional<int64_t> Counter(std::string_view v) {
  return ParseDecimalIn<int64_t>(v, 0, UINT32_MAX, kServerNumber);
}

void Allocate(TcpSeries* s, std::string_view v) {
  const std::optional<int32_t> cap =
      ParseDecimalIn<int32_t>(v, 0, kMaxSeriesCapacity, kServerNumber);
  if (!cap) return;
  s->capacity = *cap;
  s->ms.clear();
  s->bytes.clear();
  s->ms.reserve(static_cast<size_t>(*cap));
  s->bytes.reserve(static_cast<size_t>(*cap));
}

// An entry that does not fit ends the series where it stands: the ms and bytes arrays pair up
// by position, so skipping one entry would shift every later pair.
void Append(TcpSeries* s, std::vector<int32_t>* array, std::string_view v) {
  if (static_cast<int32_t>(array->size()) >= s->capacity) return;
  const std::optional<int32_t> value = ParseDecimal<int32_t>(v, kServerNumber);
  if (!value) {
    const size_t end = array->size();
    s->capacity = static_cast<int32_t>(end);
    s->ms.resize(std::min(s->ms.size(), end));
    s->bytes.resize(std::min(s->bytes.size(), end));
    return;
  }
  array->push_back(*value);
}

}  // namespace

std::vector<KeyHandler> StatisticsHandlers(TcpStatistics* st) {
  std::vector<KeyHandler> h;
  h.push_back({"tcpmtu", [st](std::string_view v) {
                 const std::optional<int32_t> mtu = ParseDecimal<int32_t>(v, kServerNumber);
                 if (st->mtu == 0 && mtu && *mtu > 40) st->mtu = *mtu;
               }});
  for (size_t i = 0; i < kTxCounterNames.size(); ++i) {
    h.push_back({kTxCounterNames[i], [st, i](std::string_view v) {
                   if (const auto n = Counter(v)) st->tx[i] = *n;
                 }});
  }
  h.push_back({"detail.xsz", [st](std::string_view v) { Allocate(&st->tx_series, v); }});
  h.push_back(
      {"detail.xms", [st](std::string_view v) { Append(&st->tx_series, &st->tx_series.ms, v); }});
  h.push_back({"detail.xby",
               [st](std::string_view v) { Append(&st->tx_series, &st->tx_series.bytes, v); }});
  for (size_t i = 0; i < kRxCounterNames.size(); ++i) {
    h.push_back({kRxCounterNames[i], [st, i](std::string_view v) {
                   if (const auto n = Counter(v)) st->rx[i] = *n;
                 }});
  }
  h.push_back({"detail.uxsz", [st](std::string_view v) { Allocate(&st->rx_series, v); }});
  h.push_back(
      {"detail.uxms", [st](std::string_view v) { Append(&st->rx_series, &st->rx_series.ms, v); }});
  h.push_back({"detail.uxby",
               [st](std::string_view v) { Append(&st->rx_series, &st->rx_series.bytes, v); }});
  for (size_t i = 0; i < kEthCounterNames.size(); ++i) {
    h.push_back({kEthCounterNames[i], [st, i](std::string_view v) {
                   if (const auto n = Counter(v)) st->eth[i] = *n;
                 }});
  }
  return h;
}

namespace {

// Adds from's pairs to into: bytes of an ms value already present are added, new ms values
// are appended while the capacity allows. index maps ms values to their place in into.
void MergeSeries(TcpSeries* into, const TcpSeries& from,
                 std::unordered_map<int32_t, size_t>* index) {
  const size_t pairs = std::min(from.ms.size(), from.bytes.size());
  for (size_t i = 0; i < pairs; ++i) {
    auto it = index->find(from.ms[i]);
    if (it != index->end()) {
      into->bytes[it->second] += from.bytes[i];
    } else if (static_cast<int32_t>(into->ms.size()) < into->capacity) {
      index->emplace(from.ms[i], into->ms.size());
      into->ms.push_back(from.ms[i]);
      into->bytes.push_back(from.bytes[i]);
    }
  }
}

}  // namespace

TcpStatistics SumStatistics(const std::vector<const TcpStatistics*>& sessions) {
  TcpStatistics sum;
  for (const TcpStatistics* s : sessions) {
    if (sum.mtu == 0 && s->mtu != 0) sum.mtu = s->mtu;
    for (size_t i = 0; i < sum.tx.size(); ++i) sum.tx[i] += s->tx[i];
    for (size_t i = 0; i < sum.rx.size(); ++i) sum.rx[i] += s->rx[i];
    for (size_t i = 0; i < sum.eth.size(); ++i) sum.eth[i] += s->eth[i];
    sum.tx_series.capacity += s->tx_series.capacity;
    sum.rx_series.capacity += s->rx_series.capacity;
  }
  std::unordered_map<int32_t, size_t> tx_index, rx_index;
  for (const TcpStatistics* s : sessions) {
    MergeSeries(&sum.tx_series, s->tx_series, &tx_index);
    MergeSeries(&sum.rx_series, s->rx_series, &rx_index);
  }
  return sum;
}

bool GetStatisticsCounter(const TcpStatistics& st, std::string_view name, int64_t* value) {
  for (size_t i = 0; i < kTxCounterNames.size(); ++i) {
    if (name == kTxCounterNames[i]) return *value = st.tx[i], true;
  }
  for (size_t i = 0; i < kRxCounterNames.size(); ++i) {
    if (name == kRxCounterNames[i]) return *value = st.rx[i], true;
  }
  for (size_t i = 0; i < kEthCounterNames.size(); ++i) {
    if (name == kEthCounterNames[i]) return *value = st.eth[i], true;
  }
  return false;
}

}  // namespace zorvi::engine
