/*
 * Parses the server's configuration and capability bodies into a ServerConfig.
 * ParseServerConfigBody splits the body into lines and routes each one, by a case-insensitive
 * section prefix, to a table of keys; the first key prefix that matches applies its setter to the
 * value with leading blanks skipped. Plugin bits collect in a local that reaches the record only
 * after the last line. ParseVersionText and PluginBits serve the version= and plugins= keys, and
 * ParseAcmBody reads a hexadecimal acmver= line.
 */
#include "engine/serverconfig/server_config_parser.h"

#include <functional>

#include "base/decimal.h"
#include "engine/address.h"
#include "engine/net/http_text.h"
#include "engine/text_util.h"
#include "platform/byte_order.h"

namespace zorvi::engine {
namespace {

// The index in this array is the bit number, matching ServerPlugin: "dnsns" is bit 0 and "web" is
// bit 18.
constexpr std::string_view kPluginNames[] = {
    "dnsns", "error", "ftp",  "capacity", "firewall", "hispeed", "iptv", "plc",  "route", "speed",
    "video", "voip",  "ping", "port",     "act",      "router",  "sip",  "snmp", "web"};

// A value that is no number in the field's range leaves the field as it was.
void SetInt(std::string_view value, int32_t* field) {
  *field = ParseDecimal<int32_t>(value).value_or(*field);
}

// Same rule as SetInt, for a 64-bit field: "25000000000" fits here where int32_t would not.
void SetInt64(std::string_view value, int64_t* field) {
  *field = ParseDecimal<int64_t>(value).value_or(*field);
}

// The uint16_t range means 99999 or -1 leave the port as it was.
void SetPort(std::string_view value, uint16_t* field) {
  *field = ParseDecimal<uint16_t>(value).value_or(*field);
}

// An out-of-range value becomes 0, not a truncated number: 99999 gives 0.
int16_t ToShort(int32_t v) {
  return v >= INT16_MIN && v <= INT16_MAX ? static_cast<int16_t>(v) : 0;
}

// Each prefix ends in '=', so "port=" cannot match "portx="; apply gets the value, the record and
// the caller's local plugin bits.
struct Key {
  std::string_view prefix;
  std::function<void(std::string_view value, ServerConfig* c, uint32_t* plugins)> apply;
};

// Function-local statics are built once, on first use, and C++ makes that first initialisation
// thread-safe.
const std::vector<Key>& PkzKeys() {
  static const std::vector<Key> keys = {
      {"download.port=", [](auto v, auto* c, auto*) { SetPort(v, &c->download_port); }},
      {"upload.port=", [](auto v, auto* c, auto*) { SetPort(v, &c->upload_port); }},
      {"version=", [](auto v, auto* c, auto*) { ParseVersionText(v, c); }},
      {"xfer=", [](auto v, auto* c, auto*) { SetInt64(v, &c->transfer_limit); }},
      {"clientip=",
       [](auto v, auto* c, auto*) {
         uint32_t network = 0;
         // An unparsable address leaves both the record and the process-wide last client address
         // unchanged.
         if (!ParseDottedAddress(v, &network)) return;
         c->client_address = platform::NetworkToHost32(network);
         SetLastClientAddress(c->client_address);
       }},
      {"plugins=", [](auto v, auto*, auto* plugins) { *plugins = PluginBits(v); }},
  };
  return keys;
}

const std::vector<Key>& VoipKeys() {
  static const std::vector<Key> keys = {
      {"port=", [](auto v, auto* c, auto*) { SetPort(v, &c->voip_port); }},
      {"uploadport=", [](auto v, auto* c, auto*) { SetPort(v, &c->voip_upload_port); }},
      {"sipport=", [](auto v, auto* c, auto*) { SetPort(v, &c->sip_port); }},
      {"maxpps=", [](auto v, auto* c, auto*) { SetInt(v, &c->voip_max_pps); }},
  };
  return keys;
}

const std::vector<Key>& CapacityKeys() {
  static const std::vector<Key> keys = {
      {"port=", [](auto v, auto* c, auto*) { SetPort(v, &c->capacity_port); }},
      {"maxbw=", [](auto v, auto* c, auto*) { SetInt(v, &c->capacity_max_bandwidth); }},
      {"maxpps=", [](auto v, auto* c, auto*) { SetInt(v, &c->capacity_max_pps); }},
      {"maxxfer=", [](auto v, auto* c, auto*) { SetInt(v, &c->capacity_max_transfer); }},
  };
  return keys;
}

void ApplyKeys(const std::vector<Key>& keys, std::string_view rest, ServerConfig* config,
               uint32_t* plugins) {
  for (const Key& key : keys) {
    // No prefix in these tables begins another one, so the first match is the only one; a key that
    // matches none is ignored.
    if (StartsWithNoCase(rest, key.prefix)) {
      key.apply(SkipBlanks(rest.substr(key.prefix.size())), config, plugins);
      return;
    }
  }
}

}  // namespace

// Items are compared exactly, case and blanks included, so "Speed" and " speed" set nothing; empty
// items from ",," match no name, and duplicates set the same bit.
uint32_t PluginBits(std::string_view list) {
  uint32_t bits = 0;
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    for (size_t i = 0; i < std::size(kPluginNames); ++i) {
      if (item == kPluginNames[i]) bits |= 1u << i;
    }
    // The last item has no comma after it and has already been checked by this point.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return bits;
}

void ParseVersionText(std::string_view text, ServerConfig* config) {
  // Every field is reset first, so text with no number gives 0, 0 and a blank letter rather than
  // earlier values.
  config->version_major = 0;
  config->version_minor = 0;
  config->version_letter = ' ';
  if (const std::optional<int32_t> major = ParseDecimal<int32_t>(text)) {
    config->version_major = ToShort(*major);
  }
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return;
  std::string_view rest = text.substr(dot + 1);
  // The minor is read as a decimal prefix of the text after the first dot and skipped by its
  // length, so the next character is the letter: "3.14" leaves none, and "4.x" reads no number and
  // keeps 'x'.
  if (const std::optional<DecimalPrefix> minor = ReadDecimal(rest, INT32_MIN, INT32_MAX)) {
    config->version_minor = ToShort(static_cast<int32_t>(minor->value));
    rest.remove_prefix(minor->length);
  }
  if (!rest.empty()) config->version_letter = rest[0];
}

void ParseServerConfigBody(std::string_view body, ServerConfig* config) {
  // Defaults are set again on every parse: a body without voip.maxpps gets 10000, and plugins
  // becomes 0 without a plugins= line.
  config->voip_max_pps = kDefaultVoipMaxPps;
  uint32_t plugins = 0;
  std::string_view rest = body;
  while (!rest.empty()) {
    std::string_view line = SplitLine(&rest);
    if (StartsWithNoCase(line, "pkz.")) {
      ApplyKeys(PkzKeys(), line.substr(4), config, &plugins);
    } else if (StartsWithNoCase(line, "voip.")) {
      ApplyKeys(VoipKeys(), line.substr(5), config, &plugins);
    } else if (StartsWithNoCase(line, "capacity.")) {
      ApplyKeys(CapacityKeys(), line.substr(9), config, &plugins);
    } else if (StartsWithNoCase(line, "video.port=")) {
      // video has a single key, so it is matched whole; 11 is the length of "video.port=".
      SetPort(SkipBlanks(line.substr(11)), &config->video_port);
    }
  }
  config->plugins = plugins;
}

void ParseAcmBody(std::string_view body, ServerConfig* config) {
  std::string_view rest = body;
  while (!rest.empty()) {
    std::string_view line = SplitLine(&rest);
    // An exact, case-sensitive match at the start of the line: "ACMVER=" or a leading blank is
    // ignored.
    if (line.substr(0, 7) == "acmver=") {
      uint32_t version = 0;
      // A value that is not hexadecimal leaves acm_version as it was; with several acmver lines,
      // the last valid one wins.
      if (ParseHex(line.substr(7), &version)) config->acm_version = version;
    }
  }
}

}  // namespace zorvi::engine
