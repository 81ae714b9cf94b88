/*
 * Keeps the engine's settings record in memory and on disk behind one mutex. Public members lock
 * and then call a Locked helper. Accessors load lazily: the file is read into image_, its checksum
 * is checked, and the leading current-settings bytes are copied into current_; if the check fails,
 * defaults are written instead. Writes seal a record with its checksum, store it in image_, write
 * it to the file when access is on, and refresh current_. Accessors read only current_, so
 * fallbacks applied at load live in memory, not in the file.
 */
#include "engine/engine_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "platform/calendar.h"
#include "platform/host_identity.h"

namespace zorvi::engine {
namespace {

constexpr uint32_t kChecksumSeed = 0xA1B2C3D4;
constexpr const char* kDefaultDigest = "7D3E91C0A4B25F68E1D0C9B37A2F4E6D8B5C1A09";
constexpr uint16_t kDefaultPacketSize = 1458;

}  // namespace

// Little-endian: bytes 62 00 A8 C0 read as 0xC0A80062.
uint32_t ReadConfigU32(const ConfigRecord& r, size_t off) {
  return static_cast<uint32_t>(r[off]) | (static_cast<uint32_t>(r[off + 1]) << 8) |
         (static_cast<uint32_t>(r[off + 2]) << 16) | (static_cast<uint32_t>(r[off + 3]) << 24);
}

uint16_t ReadConfigU16(const ConfigRecord& r, size_t off) {
  // The bytes promote to int before the shift, so the high byte survives until the result is cut
  // back to 16 bits.
  return static_cast<uint16_t>(r[off] | (r[off + 1] << 8));
}

void WriteConfigU32(ConfigRecord* r, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*r)[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void WriteConfigU16(ConfigRecord* r, size_t off, uint16_t v) {
  (*r)[off] = static_cast<uint8_t>(v);
  (*r)[off + 1] = static_cast<uint8_t>(v >> 8);
}

// strnlen stops at the field size, so a field with no terminator yields all its bytes and nothing
// beyond.
std::string ReadConfigText(const ConfigRecord& r, size_t off, size_t size) {
  const char* p = reinterpret_cast<const char*>(r.data() + off);
  return std::string(p, strnlen(p, size));
}

void WriteConfigText(ConfigRecord* r, size_t off, size_t size, const std::string& text) {
  // Clearing the field first leaves nothing of an older, longer text. At most size - 1 bytes are
  // copied, so the last byte stays a terminator: a 40-character text fills a 41-byte field
  // exactly.
  std::memset(r->data() + off, 0, size);
  std::memcpy(r->data() + off, text.data(), std::min(text.size(), size - 1));
}

// The sum wraps modulo 2^32 and stops before offset 4096, so the stored checksum never feeds into
// itself. A block of all 0xFF adds 1024 × 0xFFFFFFFF, which leaves the seed minus 1024.
uint32_t ConfigChecksum(const ConfigRecord& r) {
  uint32_t sum = kChecksumSeed;
  for (size_t off = 0; off < kConfigBlockSize; off += 4) sum += ReadConfigU32(r, off);
  return sum;
}

// An empty function falls back to the platform's machine identifier.
EngineConfigStore::EngineConfigStore(std::function<std::string()> machine_id)
    : machine_id_(machine_id ? std::move(machine_id)
                             : [] { return platform::MachineIdentifier(); }) {}

void EngineConfigStore::SetConfigDirectory(const char* directory) {
  MutexLock lock(&mutex_);
  // loaded_ is left as it is, so settings already loaded stay in effect after access is switched
  // off.
  if (directory == nullptr) {
    directory_.reset();
    file_access_ = false;
    return;
  }
  directory_ = directory;
  file_access_ = true;
  LogPrintf("Varn config path is %s\n", PathLocked().c_str());
}

std::optional<std::string> EngineConfigStore::GetConfigDirectory() const {
  MutexLock lock(&mutex_);
  return directory_;
}

bool EngineConfigStore::file_access() const {
  MutexLock lock(&mutex_);
  return file_access_;
}

std::string EngineConfigStore::config_path() const {
  MutexLock lock(&mutex_);
  return PathLocked();
}

bool EngineConfigStore::loaded() const {
  MutexLock lock(&mutex_);
  return loaded_;
}

// Without a directory the bare file name is used, relative to the working directory. A fresh store
// has file access on, so it reads and writes there.
std::string EngineConfigStore::PathLocked() const {
  if (!directory_) return kConfigFileName;
  return *directory_ + "/" + kConfigFileName;
}

// Made once and cached in serial_. An identifier over 10 characters gives "Varn" plus at most its
// last 20; a 32-character identifier keeps characters 12 to 31. Otherwise the 12-character UTC
// stamp gives a 16-character serial.
std::string EngineConfigStore::SerialLocked() {
  if (!serial_) {
    std::string id = machine_id_();
    if (id.size() > 10) {
      serial_ = "Varn" + (id.size() > 20 ? id.substr(id.size() - 20) : id);
    } else {
      char stamp[32];
      const std::tm utc = platform::UtcCalendarTime(std::time(nullptr));
      std::strftime(stamp, sizeof(stamp), "%y%m%d%H%M%S", &utc);
      serial_ = std::string("Varn") + stamp;
    }
  }
  return *serial_;
}

std::string EngineConfigStore::GetSerialNumber() {
  MutexLock lock(&mutex_);
  return SerialLocked();
}

ConfigRecord EngineConfigStore::DefaultRecord() {
  MutexLock lock(&mutex_);
  return DefaultRecordLocked();
}

// Starts from zeros and leaves the checksum field unset; WriteLocked seals it. It calls
// SerialLocked, which is why the mutex must be held.
ConfigRecord EngineConfigStore::DefaultRecordLocked() {
  ConfigRecord r{};
  WriteConfigU32(&r, 0, 0xC0A80062);  // 192.168.0.98
  WriteConfigU32(&r, 4, 0xFFFFFF00);  // 255.255.255.0
  WriteConfigU32(&r, 8, 0xC0A80001);  // 192.168.0.1
  // Offsets 12 and 16 take the same value as offset 8.
  WriteConfigU32(&r, 12, 0xC0A80001);
  WriteConfigU32(&r, 16, 0xC0A80001);
  WriteConfigU16(&r, cfg::kManagerPort, 80);
  WriteConfigText(&r, cfg::kAccessDigest, cfg::kAccessDigestSize, kDefaultDigest);
  WriteConfigText(&r, cfg::kSerial, cfg::kSerialSize, SerialLocked());
  WriteConfigU16(&r, cfg::kFlags, 0x0001);
  WriteConfigU32(&r, cfg::kSignedValue, 0xFFFFFFFF);
  WriteConfigU16(&r, cfg::kPacketSize, kDefaultPacketSize);
  return r;
}

// Checks image_, the last content read from the file or the last record written, not current_.
bool EngineConfigStore::ValidateLocked() {
  uint32_t stored = ReadConfigU32(image_, cfg::kChecksum);
  uint32_t actual = ConfigChecksum(image_);
  if (stored == actual) return true;
  LogPrintf("HBRAValidateCfg: Crc fail stored=%08x, actual=%08x\n", stored, actual);
  return false;
}

// The record is taken by value so sealing it leaves the caller's copy unchanged.
bool EngineConfigStore::WriteLocked(ConfigRecord record) {
  WriteConfigU32(&record, cfg::kChecksum, ConfigChecksum(record));
  // image_ takes the sealed record before the file is touched, so the settings take effect even
  // when the file write fails; that failure is only logged.
  image_ = record;
  if (file_access_) {
    std::string path = PathLocked();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      size_t wrote = std::fwrite(record.data(), 1, record.size(), f);
      // A failed close counts as nothing written, since buffered bytes may not have reached the
      // file.
      if (std::fclose(f) != 0) wrote = 0;
      if (wrote == record.size()) {
        LogWrite("HBRAWriteCfg: OK\n");
      } else {
        LogPrintf("HBRAWriteCfg error: wrote %d of %d bytes\n", static_cast<int>(wrote),
                  static_cast<int>(record.size()));
      }
    } else {
      LogSystemError("Failed to open configuration file");
    }
  }
  std::memcpy(current_.data(), record.data(), kConfigCurrentSize);
  loaded_ = true;
  // image_ was sealed just above, so this check passes.
  return ValidateLocked();
}

bool EngineConfigStore::WriteDefaultLocked() {
  return WriteLocked(DefaultRecordLocked());
}

// A given record goes straight into current_ without validation and without touching image_ or the
// file. Otherwise the file, when access is on, is read into image_.
void EngineConfigStore::LoadLocked(const ConfigRecord* record) {
  if (file_access_) {
    std::string path = PathLocked();
    size_t got = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      got = std::fread(image_.data(), 1, image_.size(), f);
      std::fclose(f);
      // A short read zeroes the whole image, so its stored checksum of 0 fails against the seed; a
      // 4099-byte file ends up this way.
      if (got < image_.size()) image_.fill(0);
    } else {
      LogSystemError("Failed to open configuration file");
      image_.fill(0);
    }
    LogPrintf("Load config. Size = %d bytes\n", static_cast<int>(got));
  }
  // With access off, image_ keeps what it held (zeros in a fresh store), so validation fails and
  // the defaults are applied in memory only.
  if (record != nullptr) {
    std::memcpy(current_.data(), record->data(), kConfigCurrentSize);
  } else if (ValidateLocked()) {
    std::memcpy(current_.data(), image_.data(), kConfigCurrentSize);
  } else {
    // Writes the defaults to image_, the file and current_ in one step.
    WriteDefaultLocked();
    if (!ValidateLocked()) LogWrite("Failed to set default configuration\n");
  }
  // A zero packet size falls back to 1458 in current_ only.
  if (ReadConfigU16(current_, cfg::kPacketSize) == 0) {
    WriteConfigU16(&current_, cfg::kPacketSize, kDefaultPacketSize);
  }
  uint32_t manager = ReadConfigU32(current_, cfg::kManagerAddress);
  if (manager != 0 && ReadConfigText(current_, cfg::kManagerHost, cfg::kManagerHostSize).empty()) {
    WriteConfigText(&current_, cfg::kManagerHost, cfg::kManagerHostSize, IpToText(manager));
  }
  loaded_ = true;
  LogPrintf("Serial # = %s\n", SerialLocked().c_str());
}

// The first accessor call triggers the load; later calls use current_ as it stands.
void EngineConfigStore::EnsureLoadedLocked() {
  if (!loaded_) LoadLocked(nullptr);
}

void EngineConfigStore::LoadConfig(const ConfigRecord* record) {
  MutexLock lock(&mutex_);
  LoadLocked(record);
}

bool EngineConfigStore::ValidateConfig() {
  MutexLock lock(&mutex_);
  return ValidateLocked();
}

bool EngineConfigStore::HBRAWriteCfg(const ConfigRecord& record) {
  MutexLock lock(&mutex_);
  return WriteLocked(record);
}

bool EngineConfigStore::WriteDefaultConfig() {
  MutexLock lock(&mutex_);
  return WriteDefaultLocked();
}

// When the short form wins, it is copied over the long field in current_ only, not in image_ or
// the file.
std::string EngineConfigStore::LongFormLocked(size_t short_off, size_t short_size, size_t long_off,
                                              size_t long_size, size_t threshold) {
  EnsureLoadedLocked();
  std::string short_form = ReadConfigText(current_, short_off, short_size);
  std::string long_form = ReadConfigText(current_, long_off, long_size);
  // A long text keeps its own field only while its start still matches the short field,
  // which holds a cut-off copy of it; otherwise the short field was set last and wins.
  if (short_form.size() > threshold && long_form.compare(0, short_form.size(), short_form) == 0) {
    return long_form;
  }
  WriteConfigText(&current_, long_off, long_size, short_form);
  return short_form;
}

std::string EngineConfigStore::GetAgentId() {
  MutexLock lock(&mutex_);
  return LongFormLocked(cfg::kAgentIdShort, cfg::kAgentIdShortSize, cfg::kAgentIdLong,
                        cfg::kAgentIdLongSize, 14);
}

std::string EngineConfigStore::GetAgentName() {
  MutexLock lock(&mutex_);
  // The 64-byte short name field holds at most 63 characters, one more than this threshold.
  return LongFormLocked(cfg::kAgentNameShort, cfg::kAgentNameShortSize, cfg::kAgentNameLong,
                        cfg::kAgentNameLongSize, 62);
}

ManagingServer EngineConfigStore::GetManagingServer() {
  MutexLock lock(&mutex_);
  EnsureLoadedLocked();
  ManagingServer m;
  m.address = ReadConfigU32(current_, cfg::kManagerAddress);
  m.port = ReadConfigU16(current_, cfg::kManagerPort);
  m.host = ReadConfigText(current_, cfg::kManagerHost, cfg::kManagerHostSize);
  m.access_digest = ReadConfigText(current_, cfg::kAccessDigest, cfg::kAccessDigestSize);
  return m;
}

std::string EngineConfigStore::GetProxyHost() {
  MutexLock lock(&mutex_);
  EnsureLoadedLocked();
  return ReadConfigText(current_, cfg::kProxyHost, cfg::kProxyHostSize);
}

int EngineConfigStore::GetProxyPort() {
  MutexLock lock(&mutex_);
  EnsureLoadedLocked();
  uint16_t port = ReadConfigU16(current_, cfg::kProxyPort);
  // A stored 0 reads as port 80.
  return port == 0 ? 80 : port;
}

std::string EngineConfigStore::GetProxyUser() {
  MutexLock lock(&mutex_);
  EnsureLoadedLocked();
  return ReadConfigText(current_, cfg::kProxyUser, cfg::kProxyUserSize);
}

std::string EngineConfigStore::GetProxyPass() {
  MutexLock lock(&mutex_);
  EnsureLoadedLocked();
  return ReadConfigText(current_, cfg::kProxyPass, cfg::kProxyPassSize);
}

int EngineConfigStore::GetPacketSize() {
  MutexLock lock(&mutex_);
  EnsureLoadedLocked();
  return ReadConfigU16(current_, cfg::kPacketSize);
}

ConfigRecord EngineConfigStore::CurrentSettings() {
  MutexLock lock(&mutex_);
  EnsureLoadedLocked();
  // Bytes past the current-settings part stay zero in the copy.
  ConfigRecord r{};
  std::memcpy(r.data(), current_.data(), kConfigCurrentSize);
  return r;
}

EngineConfigStore& GlobalConfig() {
  // Allocated on first call and never destroyed, so it stays usable while other static objects are
  // torn down.
  static auto* store = new EngineConfigStore();
  return *store;
}

// Each free function below forwards to the process-wide store, whose member takes the mutex.
void SetConfigDirectory(const char* directory) {
  GlobalConfig().SetConfigDirectory(directory);
}
std::optional<std::string> GetConfigDirectory() {
  return GlobalConfig().GetConfigDirectory();
}
void LoadConfig(const ConfigRecord* record) {
  GlobalConfig().LoadConfig(record);
}
bool ValidateConfig() {
  return GlobalConfig().ValidateConfig();
}
bool HBRAWriteCfg(const ConfigRecord& record) {
  return GlobalConfig().HBRAWriteCfg(record);
}
bool WriteDefaultConfig() {
  return GlobalConfig().WriteDefaultConfig();
}
std::string GetSerialNumber() {
  return GlobalConfig().GetSerialNumber();
}
std::string GetAgentId() {
  return GlobalConfig().GetAgentId();
}
std::string GetAgentName() {
  return GlobalConfig().GetAgentName();
}
ManagingServer GetManagingServer() {
  return GlobalConfig().GetManagingServer();
}
std::string GetProxyHost() {
  return GlobalConfig().GetProxyHost();
}
int GetProxyPort() {
  return GlobalConfig().GetProxyPort();
}
std::string GetProxyUser() {
  return GlobalConfig().GetProxyUser();
}
std::string GetProxyPass() {
  return GlobalConfig().GetProxyPass();
}

}  // namespace zorvi::engine
