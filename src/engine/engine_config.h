// The engine's persistent settings: the 4100-byte record in "varnaquil.cfg".
//
// A 4096-byte settings block (little-endian integers, NUL-terminated texts in fixed fields)
// followed by a 32-bit additive checksum. The record is loaded on first use; a missing, short
// or damaged file is replaced by the defaults and written back. The first 1168 bytes are the
// current settings that the accessors read.
//
// Ownership: EngineConfigStore owns its file image and current settings. The free functions act
// on the process-wide store; tests build their own stores.
// Thread safety: every member takes the store's mutex, so any thread may read settings.
// Failure: file problems are logged to the engine log and the settings still take effect in
// memory; texts are always read within their fields, even from a record without terminators.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/thread_annotations.h"

namespace zorvi::engine {

inline constexpr size_t kConfigRecordSize = 4100;
inline constexpr size_t kConfigBlockSize = 4096;
inline constexpr size_t kConfigCurrentSize = 1168;
inline constexpr const char* kConfigFileName = "varnaquil.cfg";

using ConfigRecord = std::array<uint8_t, kConfigRecordSize>;

// Field offsets and sizes of the record.
namespace cfg {
inline constexpr size_t kAgentIdShort = 20, kAgentIdShortSize = 16;
inline constexpr size_t kManagerAddress = 52;
inline constexpr size_t kManagerPort = 56;
inline constexpr size_t kAccessDigest = 58, kAccessDigestSize = 41;
inline constexpr size_t kManagerHost = 100, kManagerHostSize = 256;
inline constexpr size_t kSerial = 356, kSerialSize = 40;
inline constexpr size_t kFlags = 398;
inline constexpr size_t kSignedValue = 406;
inline constexpr size_t kByteValue = 410;
inline constexpr size_t kPacketSize = 452;
inline constexpr size_t kAgentNameShort = 454, kAgentNameShortSize = 64;
inline constexpr size_t kAgentIdLong = 518, kAgentIdLongSize = 64;
inline constexpr size_t kProxyUser = 588, kProxyUserSize = 32;
inline constexpr size_t kProxyPass = 620, kProxyPassSize = 32;
inline constexpr size_t kProxyHost = 652, kProxyHostSize = 256;
inline constexpr size_t kProxyPort = 908;
inline constexpr size_t kAgentNameLong = 910, kAgentNameLongSize = 256;
inline constexpr size_t kChecksum = 4096;
}  // namespace cfg

struct ManagingServer {
  uint32_t address = 0;  // host order
  uint16_t port = 0;
  std::string host;
  std::string access_digest;
};

// 0xA1B2C3D4 plus the sum of the 1024 little-endian words of the first 4096 bytes.
uint32_t ConfigChecksum(const ConfigRecord& record);

// Field helpers, bounded by the field size.
std::string ReadConfigText(const ConfigRecord& record, size_t offset, size_t size);
void WriteConfigText(ConfigRecord* record, size_t offset, size_t size, const std::string& text);
uint32_t ReadConfigU32(const ConfigRecord& record, size_t offset);
uint16_t ReadConfigU16(const ConfigRecord& record, size_t offset);
void WriteConfigU32(ConfigRecord* record, size_t offset, uint32_t v);
void WriteConfigU16(ConfigRecord* record, size_t offset, uint16_t v);

class EngineConfigStore {
 public:
  // machine_id gives the identifier behind the serial number (the platform's by default).
  explicit EngineConfigStore(std::function<std::string()> machine_id = {});

  // With a directory: the file is directory + "/varnaquil.cfg" ("Varn config path is %s\n").
  // With null: file access is off; nothing is read or written from then on.
  void SetConfigDirectory(const char* directory);
  std::optional<std::string> GetConfigDirectory() const;
  bool file_access() const;
  std::string config_path() const;

  void LoadConfig(const ConfigRecord* record = nullptr);
  bool ValidateConfig();
  bool HBRAWriteCfg(const ConfigRecord& record);
  bool WriteDefaultConfig();
  ConfigRecord DefaultRecord();

  // "Varn" + the last 20 characters of the machine identifier, or the UTC time as
  // "%y%m%d%H%M%S" when the identifier has 10 characters or fewer. Made once.
  std::string GetSerialNumber();
  std::string GetAgentId();
  std::string GetAgentName();
  ManagingServer GetManagingServer();
  std::string GetProxyHost();
  int GetProxyPort();
  std::string GetProxyUser();
  std::string GetProxyPass();
  int GetPacketSize();

  // A copy of the current settings (bytes beyond the first 1168 are zero).
  ConfigRecord CurrentSettings();
  bool loaded() const;

 private:
  void EnsureLoadedLocked() REQUIRES(mutex_);
  void LoadLocked(const ConfigRecord* record) REQUIRES(mutex_);
  bool ValidateLocked() REQUIRES(mutex_);
  bool WriteLocked(ConfigRecord record) REQUIRES(mutex_);
  bool WriteDefaultLocked() REQUIRES(mutex_);
  ConfigRecord DefaultRecordLocked() REQUIRES(mutex_);
  std::string SerialLocked() REQUIRES(mutex_);
  std::string PathLocked() const REQUIRES(mutex_);
  std::string LongFormLocked(size_t short_off, size_t short_size, size_t long_off, size_t long_size,
                             size_t threshold) REQUIRES(mutex_);

  mutable Mutex mutex_;
  const std::function<std::string()> machine_id_;  // set once, by the constructor
  std::optional<std::string> directory_ GUARDED_BY(mutex_);
  bool file_access_ GUARDED_BY(mutex_) = true;
  bool loaded_ GUARDED_BY(mutex_) = false;
  ConfigRecord image_ GUARDED_BY(mutex_) = {};
  // Only the first kConfigCurrentSize bytes are used.
  ConfigRecord current_ GUARDED_BY(mutex_) = {};
  std::optional<std::string> serial_ GUARDED_BY(mutex_);
};

// The process-wide store and its calls.
EngineConfigStore& GlobalConfig();
void SetConfigDirectory(const char* directory);
std::optional<std::string> GetConfigDirectory();
void LoadConfig(const ConfigRecord* record = nullptr);
bool ValidateConfig();
bool HBRAWriteCfg(const ConfigRecord& record);
bool WriteDefaultConfig();
std::string GetSerialNumber();
std::string GetAgentId();
std::string GetAgentName();
ManagingServer GetManagingServer();
std::string GetProxyHost();
int GetProxyPort();
std::string GetProxyUser();
std::string GetProxyPass();

}  // namespace zorvi::engine
