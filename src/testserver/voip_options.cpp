/*
 * Registers the VoIP impairment and SIP options on a CLI11 app, binding each one straight to a
 * field of ServerSettings::voip, so parsing fills the settings in place. After the parse,
 * ApplyVoipPorts copies the shared seed to the downstream side and turns the common port numbers
 * into listen ports, and CheckVoipSettings then names the first value that cannot be used. The
 * calls therefore go in that order: add, parse, apply, check.
 */
#include "testserver/voip_options.h"

namespace zorvi::testserver {

void AddVoipOptions(CLI::App& app, ServerSettings* s) {
  const std::string group = "VoIP ground truth (impairments the agent should measure)";
  VoipSettings& v = s->voip;
  // The same four options are made for each direction, for example --voip-up-delay and
  // --voip-down-delay, each bound to its own VoipImpairment.
  for (auto [name, impairment] : {std::pair{"up", &v.upstream}, std::pair{"down", &v.downstream}}) {
    const std::string side = std::string(name) == "up" ? "upstream" : "downstream";
    const std::string prefix = std::string("--voip-") + name;
    app.add_option(prefix + "-drop-every", impairment->drop_every,
                   "Lose every Nth " + side + " packet (numbers N-1, 2N-1, ...)")
        ->check(CLI::Range(0u, 1000000u))
        ->group(group);
    app.add_option(prefix + "-drop-share", impairment->drop_share,
                   "Lose this share (0 to 1) of the " + side + " packets, chosen by --voip-seed")
        ->check(CLI::Range(0.0, 1.0))
        ->group(group);
    // With the delimiter, "--voip-up-delay 10,0,30" gives a three-entry pattern, and each entry is
    // checked against 0 to 10000.
    app.add_option(prefix + "-delay", impairment->delay_pattern_ms,
                   "Delay " + side + " packet i by pattern[i % size] ms (a comma list)")
        ->delimiter(',')
        ->check(CLI::Range(0u, 10000u))
        ->group(group);
    app.add_option(prefix + "-swap", impairment->swap_pairs,
                   "Swap " + side + " packets i and i+1 for each i of this comma list")
        ->delimiter(',')
        ->group(group);
  }
  // Only the upstream seed is bound; ApplyVoipPorts copies it to the downstream side afterwards.
  app.add_option("--voip-seed", v.upstream.seed, "Seed of the lost shares (both directions)")
      ->group(group);
  app.add_option("--voip-max-sessions", v.max_sessions, "VoIP streams held at once per port")
      ->check(CLI::Range(1u, 10000u))
      ->capture_default_str();
  app.add_flag("--sip-challenge", v.sip_challenge,
               "Answer SIP requests without a valid digest with 407 (realm --sip-realm)");
  app.add_option("--sip-realm", v.sip_realm, "Realm of the SIP challenge")->capture_default_str();
  app.add_flag("--sip-elsewhere", v.sip_elsewhere,
               "--sip-port belongs to another SIP server: advertise it, do not listen on it");
  app.add_flag("--sip-rewrite", v.sip_rewrite,
               "Echo the SIP Via and SDP with the agent's address changed, as an ALG would")
      ->group(group);
}

void ApplyVoipPorts(ServerSettings* s) {
  // Copying the seed after the parse means both directions pick their lost shares from the one
  // --voip-seed.
  s->voip.downstream.seed = s->voip.upstream.seed;
  // A port of 0 leaves the listen setting as it was.
  if (s->ports.voip != 0) s->voip.download_listen = s->ports.voip;
  if (s->ports.voip_upload != 0) s->voip.upload_listen = s->ports.voip_upload;
  // With --sip-elsewhere the SIP port is only advertised, so sip_listen keeps its value.
  if (s->ports.sip != 0 && !s->voip.sip_elsewhere) s->voip.sip_listen = s->ports.sip;
}

std::string CheckVoipSettings(const VoipSettings& v) {
  for (const VoipImpairment* i : {&v.upstream, &v.downstream}) {
    // Written as a negated range so that a NaN share fails too, because every comparison with NaN
    // is false.
    if (!(i->drop_share >= 0 && i->drop_share <= 1)) return "a VoIP drop share must be 0 to 1";
  }
  // max_packets and max_seconds have no option here but are checked all the same.
  if (v.max_sessions < 1 || v.max_packets < 1 || v.max_seconds < 1) {
    return "VoIP limits must be positive";
  }
  // Quotes and CR/LF are refused because they would end a quoted value or a header line.
  if (v.sip_realm.empty() || v.sip_realm.find_first_of("\"\r\n") != std::string::npos) {
    return "the SIP realm must be a non-empty text without quotes or line ends";
  }
  return "";
}

}  // namespace zorvi::testserver
