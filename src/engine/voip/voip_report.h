// The VoIP test's report (plugin "voip"): the header, each done direction's figures, the
// bandwidth, SIP and RTT fields, the per-packet detail series, the console sections and the
// per-packet tables that continue the console text.
//
//   upstream   &voip.jitter= &voip.maxjitter= &voip.loss= &voip.mos= &voip.updistloss=
//              &voip.order= &voip.discards=
//   downstream &voip.djitter= &voip.dmaxjitter= &voip.dloss= &voip.dmos= &voip.downdistloss=
//              &voip.dorder= &voip.ddiscards=
//   always     &voip.bandwidth= &voip.register= &voip.invite= &voip.bye= &voip.sipalgfw=
//   with RTT   &voip.rttmin= &voip.rttmax= &voip.rttavg= &voip.rttconsistency=
//   series     &detail.jtr= &detail.loss= (upstream), &detail.djtr= &detail.dloss=
//
// Tenths are written "%d.%d" with their sign (a -1 jitter, nothing received, reads "-0.1"); the
// downstream discards have a key of their own, so that they do not collide with the upstream's.
// The tables, "\nUpload Voip packet detail\n[Id, tSent, tRecd]\n" then "%d %d %d" or "%d - - "
// per packet (at most 5000), are URL-encoded like the engine log they follow.
//
// Thread safety: reads the context only; call on the worker once both directions are over.
#pragma once

#include <string>

#include "engine/voip/voip_context.h"
#include "platform/stream.h"

namespace zorvi::engine {

inline constexpr size_t kVoipTablePackets = 5000;

// The header and the figure groups (the report's first piece).
void AppendVoipGroups(const VoipTestContext& t, std::string* out);
// The whole body; its length (sent, or only measured when stream is null).
int WriteVoipReportBody(platform::Stream* stream, const VoipTestContext& t);

}  // namespace zorvi::engine
