/*
 * Turns a VoIP test's results, read through a VoipResultSource, into the page's messages and
 * console text. BuildVoipResults asks for RTT, each direction's jitter and packet statistics, MOS,
 * SIP times and the ALG verdict, adding key=value fields for parts whose call returns 0 and
 * queuing a notice for parts that fail. It then appends the raw RTT samples and four per-packet
 * lists built by DetailList. EngineVoipResults sends each source call to the engine getter for its
 * direction, so the same builder runs over a real engine test or a fake.
 */
#include "agent/wrappers/voip_result_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "engine/voip/voip_engine.h"

namespace zorvi::agent::wrappers {
namespace {

// Formats v with the given number of decimals; for example, a jitter of 57 tenths of a ms is 5.7,
// and with 2 decimals that gives "5.70".
std::string Fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, v);
  return text;
}

// The attribute lets GCC and Clang check each call's arguments against its printf format: argument
// 2 is the format and the variadic arguments start at 3.
void Print(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf cuts output longer than 255 characters to fit the buffer; the console lines written
// here are far shorter.
void Print(std::string* out, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  *out += text;
}

// The jitter (jitter true) or loss list of one direction for count packets.
std::string DetailList(VoipResultSource& source, bool up, bool jitter, uint32_t count) {
  try {
    // Both buffers hold count entries, and count can be as large as kVoipMaxPacketsPerTest, so a
    // failed allocation is caught below.
    std::vector<int32_t> samples(count), flags(count);
    // Loss flags are fetched for both kinds of list because they decide whether an entry is a
    // number, "-" or "?"; jitter samples are fetched only for jitter lists. If either call fails,
    // the whole list becomes "error".
    if ((jitter && source.JitterSamples(up, samples.data(), 0, count) != 0) ||
        source.LossFlags(up, flags.data(), 0, count) != 0) {
      return "error";
    }
    std::string list;
    // About six characters per entry, such as "-1.00,", so the string seldom has to grow.
    list.reserve(static_cast<size_t>(count) * 6);
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) list.push_back(',');
      // A negative flag marks a position past the engine's packets and becomes "?"; flag 1 is a
      // lost packet, "-"; otherwise a jitter entry shows tenths of a ms as ms (25 → "2.50") and a
      // loss entry shows "0.00".
      if (flags[i] < 0) {
        list.push_back('?');
      } else if (flags[i] == 1) {
        list.push_back('-');
      } else {
        list += jitter ? Fixed(samples[i] / 10.0, 2) : std::string("0.00");
      }
    }
    return list;
  } catch (const std::bad_alloc&) {
    // A list that cannot be held is one that cannot be read; the other results still go out.
    return "error";
  }
}

}  // namespace

int EngineVoipResults::Rtt(int32_t* min, int32_t* avg, int32_t* max,
                           std::vector<int32_t>* samples) {
  return engine::GetVoipRtt(h_, min, avg, max, samples, nullptr);
}
int EngineVoipResults::Jitter(bool up, int32_t* average, int32_t* maximum) {
  // Each getter that takes a direction chooses the engine's up or down function by the flag,
  // always with the handle stored at construction.
  return up ? engine::GetVoipUpJitter(h_, average, maximum)
            : engine::GetVoipDownJitter(h_, average, maximum);
}
int EngineVoipResults::Stats(bool up, int32_t* order, int32_t* loss, int32_t* discards) {
  return up ? engine::GetVoipUpStats(h_, order, loss, discards)
            : engine::GetVoipDownStats(h_, order, loss, discards);
}
int EngineVoipResults::Mos(bool up, int32_t* mos) {
  return up ? engine::GetVoipUpMos(h_, mos) : engine::GetVoipDownMos(h_, mos);
}
int EngineVoipResults::Sip(int32_t* register_ms, int32_t* invite_ms, int32_t* bye_ms) {
  return engine::GetVoipSipResults(h_, register_ms, invite_ms, bye_ms);
}
int EngineVoipResults::Alg(int32_t* result) {
  return engine::GetVoipSipAlgResult(h_, result);
}
int EngineVoipResults::JitterSamples(bool up, int32_t* values, uint32_t first, uint32_t count) {
  return up ? engine::GetVoipUpJitterSamples(h_, values, first, count)
            : engine::GetVoipDownJitterSamples(h_, values, first, count);
}
int EngineVoipResults::LossFlags(bool up, int32_t* flags, uint32_t first, uint32_t count) {
  return up ? engine::GetVoipUpLossFlags(h_, flags, first, count)
            : engine::GetVoipDownLossFlags(h_, flags, first, count);
}

VoipResultMessages BuildVoipResults(VoipResultSource& source, int64_t total_packets,
                                    int32_t lines) {
  // c refers to out.console, so each Print call writes straight into the struct that is returned.
  VoipResultMessages out;
  std::string& c = out.console;
  std::string text = kVoipResultsHeader;
  c += "\nVoIP test results\n";

  int32_t mn = 0, av = 0, mx = 0;
  std::vector<int32_t> rtt_samples;
  // On failure the samples are cleared so that no "&rttraw=" goes out beside a failed RTT read.
  if (source.Rtt(&mn, &av, &mx, &rtt_samples) == 0) {
    Print(&c, "Rtt \t: Min: %d, Av: %d, Max: %d\n", mn, av, mx);
    text += "&rttmin=" + std::to_string(mn) + "&rttav=" + std::to_string(av) +
            "&rttmax=" + std::to_string(mx);
  } else {
    rtt_samples.clear();
    out.messages.push_back(kRttNotice);
  }

  int up_failures = 0, down_failures = 0;
  // Jitter arrives in tenths of a ms: average 12 and max 57 print as "1.2ms(Av) 5.7ms(Max)" and go
  // into the text as "&upmaxjit=5.70&upavgjit=1.20", the maximum first.
  for (bool up : {true, false}) {
    int32_t avg = 0, max = 0;
    if (source.Jitter(up, &avg, &max) == 0) {
      Print(&c,
            up ? "Upstream jitter  \t: %0.1fms(Av) %0.1fms(Max)\n"
               : "Downstream jitter\t: %0.1fms(Av) %0.1fms(Max)\n",
            avg / 10.0, max / 10.0);
      text += std::string(up ? "&upmaxjit=" : "&dwmaxjit=") + Fixed(max / 10.0, 2) +
              (up ? "&upavgjit=" : "&dwavgjit=") + Fixed(avg / 10.0, 2);
    } else {
      // A failure only raises the direction's count; that direction's notice is sent once however
      // many of its parts failed.
      ++(up ? up_failures : down_failures);
    }
  }
  // The statistics are in hundredths of a percent: loss 2500 is "25.00%" on the console and "25.0"
  // in the text, and discards 125 prints "1.25%" but "1.2" with one decimal.
  for (bool up : {true, false}) {
    int32_t order = 0, loss = 0, discards = 0;
    if (source.Stats(up, &order, &loss, &discards) == 0) {
      Print(&c,
            up ? "Upstream packets \t: Order=%0.2f%% Loss=%0.2f%% Discards=%0.2f%% \n"
               : "Downstream packets \t: Order=%0.2f%% Loss=%0.2f%% Discards=%0.2f%% \n",
            order / 100.0, loss / 100.0, discards / 100.0);
      text += std::string(up ? "&uporder=" : "&dworder=") + Fixed(order / 100.0, 1) +
              (up ? "&uploss=" : "&dwloss=") + Fixed(loss / 100.0, 1) +
              (up ? "&updisc=" : "&dwdisc=") + Fixed(discards / 100.0, 1);
    } else {
      ++(up ? up_failures : down_failures);
    }
  }

  int32_t up_mos = 0, down_mos = 0;
  // Both MOS reads must succeed or neither field is sent; && skips the downstream read when the
  // upstream one fails, and the console shows only the upstream score.
  if (source.Mos(true, &up_mos) == 0 && source.Mos(false, &down_mos) == 0) {
    Print(&c, "MOS score \t\t: %0.1f\n", up_mos / 10.0);
    text += "&mos=" + Fixed(up_mos / 10.0, 1) + "&dmos=" + Fixed(down_mos / 10.0, 1);
  } else {
    out.messages.push_back(kMosNotice);
  }

  int sip_failures = 0;
  int32_t reg = -1, inv = -1, bye = -1;
  // A time below 0 is left out and counted as a SIP failure. When the Sip call itself fails, no
  // SIP field is written and nothing is counted, so no SIP notice is sent.
  if (source.Sip(&reg, &inv, &bye) == 0) {
    for (auto [key, value] :
         {std::pair{"&reg=", reg}, std::pair{"&inv=", inv}, std::pair{"&bye=", bye}}) {
      if (value >= 0) {
        text += key + std::to_string(value);
      } else {
        ++sip_failures;
      }
    }
  }
  int32_t alg = -1;
  // A failed call gives -1, and any verdict other than 1 or 0 also becomes "n/a".
  if (source.Alg(&alg) != 0) alg = -1;
  text += alg == 1 ? "&alg=Y" : alg == 0 ? "&alg=N" : "&alg=n/a";
  // The notices are queued in the order RTT, MOS, SIP, upstream, downstream, all ahead of the
  // results message, which is pushed last.
  if (sip_failures > 0) out.messages.push_back(kSipNotice);
  if (up_failures > 0) out.messages.push_back(kUpstreamNotice);
  if (down_failures > 0) out.messages.push_back(kDownstreamNotice);

  // The samples are joined with commas in the order the source returned them.
  if (!rtt_samples.empty()) {
    text += "&rttraw=";
    for (size_t i = 0; i < rtt_samples.size(); ++i) {
      if (i > 0) text.push_back(',');
      text += std::to_string(rtt_samples[i]);
    }
  }
  // Beyond the engine's packets per test every entry would be "?": the lists stop there, so
  // that no page can make the agent build gigabytes of them.
  const auto total = static_cast<uint32_t>(
      std::clamp<int64_t>(total_packets, 0, static_cast<int64_t>(engine::kVoipMaxPacketsPerTest)));
  // All four lists have the same length, total_packets clamped to 0..kVoipMaxPacketsPerTest: if
  // the page expects 6 but the engine holds 4, entries 5 and 6 read "?".
  text += "&jdu=" + DetailList(source, true, true, total);
  text += "&jdd=" + DetailList(source, false, true, total);
  text += "&vlu=" + DetailList(source, true, false, total);
  text += "&vld=" + DetailList(source, false, false, total);
  text += "&lines=" + std::to_string(lines);
  out.messages.push_back(std::move(text));
  return out;
}

}  // namespace zorvi::agent::wrappers
