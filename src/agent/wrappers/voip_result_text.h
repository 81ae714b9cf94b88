// The page messages that carry a VoIP test's results: the notices for parts that could not be
// retrieved, then one results message of key=value fields, and the console text that goes with
// them.
//
//   "%%010100010701020000100" &rttmin= &rttav= &rttmax= &upmaxjit= &upavgjit= &dwmaxjit=
//   &dwavgjit= &uporder= &uploss= &updisc= &dworder= &dwloss= &dwdisc= &mos= &dmos= &reg= &inv=
//   &bye= &alg= &rttraw= &jdu= &jdd= &vlu= &vld= &lines=
//
// Missing parts are left out and announced by the notices (code 400): the RTT and MOS notices
// where they are found, the SIP, upstream and downstream ones after the SIP fields. The detail
// lists hold one entry per packet the page expects (lines × rate × seconds), but no more than
// the most packets an engine test carries (kVoipMaxPacketsPerTest; the engine shortens a longer
// test): the jitter in ms with 2 decimals, "0.00" in the loss list for a packet that came, "-"
// for a lost one, "?" for a position past the engine's packets, or "error" for the whole list
// when it cannot be read (or held).
//
// The results are read through VoipResultSource, so that the text can be checked without an
// engine test (EngineVoipResults reads a real one).
// Thread safety: pure functions over the source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_handle.h"

namespace zorvi::agent::wrappers {

inline constexpr const char* kVoipResultsHeader = "%%010100010701020000100";
inline constexpr const char* kRttNotice =
    "%%010100040001020000The test failed to retrieve the round trip time results";
inline constexpr const char* kMosNotice =
    "%%010100040001020000The MOS score could not be retrieved";
inline constexpr const char* kSipNotice =
    "%%010100040001020000Some SIP results could not be retrieved. This could be due to a timeout "
    "or a port being blocked.";
inline constexpr const char* kUpstreamNotice =
    "%%010100040001020000Some upstream results could not be retrieved. This indicates that the "
    "port required for testing is blocked.";
inline constexpr const char* kDownstreamNotice =
    "%%010100040001020000Some downstream results could not be retrieved. This indicates that the "
    "port required for testing is blocked.";

// The engine's VoIP result getters; each answers 0 or an engine error code.
class VoipResultSource {
 public:
  virtual ~VoipResultSource() = default;
  virtual int Rtt(int32_t* min, int32_t* avg, int32_t* max, std::vector<int32_t>* samples) = 0;
  virtual int Jitter(bool up, int32_t* average, int32_t* maximum) = 0;
  virtual int Stats(bool up, int32_t* order, int32_t* loss, int32_t* discards) = 0;
  virtual int Mos(bool up, int32_t* mos) = 0;
  virtual int Sip(int32_t* register_ms, int32_t* invite_ms, int32_t* bye_ms) = 0;
  virtual int Alg(int32_t* result) = 0;
  virtual int JitterSamples(bool up, int32_t* values, uint32_t first, uint32_t count) = 0;
  virtual int LossFlags(bool up, int32_t* flags, uint32_t first, uint32_t count) = 0;
};

// The source over an engine VoIP test.
class EngineVoipResults : public VoipResultSource {
 public:
  explicit EngineVoipResults(engine::TestHandle handle) : h_(handle) {}
  int Rtt(int32_t* min, int32_t* avg, int32_t* max, std::vector<int32_t>* samples) override;
  int Jitter(bool up, int32_t* average, int32_t* maximum) override;
  int Stats(bool up, int32_t* order, int32_t* loss, int32_t* discards) override;
  int Mos(bool up, int32_t* mos) override;
  int Sip(int32_t* register_ms, int32_t* invite_ms, int32_t* bye_ms) override;
  int Alg(int32_t* result) override;
  int JitterSamples(bool up, int32_t* values, uint32_t first, uint32_t count) override;
  int LossFlags(bool up, int32_t* flags, uint32_t first, uint32_t count) override;

 private:
  engine::TestHandle h_;
};

struct VoipResultMessages {
  std::vector<std::string> messages;  // in sending order; the results message is the last
  std::string console;                // "\nVoIP test results\n" and its lines
};

VoipResultMessages BuildVoipResults(VoipResultSource& source, int64_t total_packets, int32_t lines);

}  // namespace zorvi::agent::wrappers
