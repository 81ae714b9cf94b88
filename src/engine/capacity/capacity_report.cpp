// The capacity report record and its setters.
#include "engine/capacity/capacity_report.h"

#include <new>

#include "engine/engine_handle.h"
#include "engine/status_codes.h"

namespace zorvi::engine {
namespace {

// assign can throw bad_alloc. Here it becomes false with the vector cleared, so a failed copy
// leaves an empty array rather than a partial one. A count of 0 with a null source is an empty
// range and succeeds.
template <typename T>
bool CopyArray(std::vector<T>* to, const T* from, int32_t count) {
  try {
    to->assign(from, from + count);
    return true;
  } catch (const std::bad_alloc&) {
    to->clear();
    return false;
  }
}

// The member pointer picks the downstream or upstream block, so both public setters share one
// checked path.
int SetDirection(CapacityReport* report, CapacityDirectionBlock CapacityReport::*which,
                 int32_t kbps, int32_t qos, int32_t reserved1, int32_t reserved2,
                 int32_t packets_per_second, int32_t packet_size, const PacketRecord* records,
                 int32_t count) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  if (count < 0 || (count > 0 && records == nullptr)) return kErrInvalidParameter;
  CapacityDirectionBlock& b = report->*which;
  // Records are copied before any figure is written, so a memory failure returns -4 with the
  // block's figures unchanged.
  if (!CopyArray(&b.packet_records, records, count)) return kErrNoResource;
  b.capacity_kbps = kbps;
  // The QoS and reserved values are narrowed to the block's 16-bit fields.
  b.qos = static_cast<int16_t>(qos);
  b.reserved1 = static_cast<int16_t>(reserved1);
  b.reserved2 = static_cast<int16_t>(reserved2);
  b.packets_per_second = packets_per_second;
  b.packet_size = packet_size;
  return kErrNone;
}

// Maps the public direction number to a block; any value other than 0 or 1 gives null, which the
// callers turn into -15.
CapacityDirectionBlock* Block(CapacityReport* report, int direction) {
  if (direction == 0) return &report->downstream;
  if (direction == 1) return &report->upstream;
  return nullptr;
}

}  // namespace

bool IsCapacityReport(const CapacityReport* report) {
  // The registry is asked first, so the magic field is read only from a pointer known to be live.
  // const_cast is needed only because the registry takes a non-const pointer.
  return IsLiveTestHandle(const_cast<CapacityReport*>(report), kCapacityReportMagic) &&
         report->magic == kCapacityReportMagic;
}

int CreateCapacityReport(CapacityReport** out) {
  if (out == nullptr) return kErrInvalidParameter;
  *out = nullptr;
  auto* report = new (std::nothrow) CapacityReport();
  if (report == nullptr) return kErrNoResource;
  // Registered before being handed out, so IsCapacityReport accepts it from the first setter call.
  RegisterTestHandle(report, kCapacityReportMagic);
  *out = report;
  return kErrNone;
}

int DestroyCapacityReport(CapacityReport* report) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  // Unregistered before deletion, so a later call with this pointer fails the registry check
  // instead of reading freed memory.
  UnregisterTestHandle(report);
  report->magic = 0;
  delete report;
  return kErrNone;
}

int SetCapacityReportGroupId(CapacityReport* report, int32_t group_id) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  report->group_id = group_id;
  return kErrNone;
}

int SetCapacityReportProxy(CapacityReport* report, int32_t flag) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  report->proxy = flag;
  return kErrNone;
}

int SetCapacityReportTestSpecId(CapacityReport* report, int32_t id) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  report->test_spec_id = id;
  return kErrNone;
}

int SetCapacityReportServer(CapacityReport* report, const char* name) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  // A null name is stored as empty with has_server false, and the body then writes an empty
  // server.
  report->server_name = name != nullptr ? name : "";
  report->has_server = name != nullptr;
  return kErrNone;
}

int SetCapacityReportDownstream(CapacityReport* report, int32_t kbps, int32_t qos,
                                int32_t reserved1, int32_t reserved2, int32_t packets_per_second,
                                int32_t packet_size, const PacketRecord* records, int32_t count) {
  return SetDirection(report, &CapacityReport::downstream, kbps, qos, reserved1, reserved2,
                      packets_per_second, packet_size, records, count);
}

int SetCapacityReportUpstream(CapacityReport* report, int32_t kbps, int32_t qos, int32_t reserved1,
                              int32_t reserved2, int32_t packets_per_second, int32_t packet_size,
                              const PacketRecord* records, int32_t count) {
  return SetDirection(report, &CapacityReport::upstream, kbps, qos, reserved1, reserved2,
                      packets_per_second, packet_size, records, count);
}

int SetCapacityReportCycles(CapacityReport* report, int direction, const int64_t* attempted,
                            const int64_t* achieved, const int32_t* loss, int32_t count) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  CapacityDirectionBlock* b = Block(report, direction);
  if (b == nullptr || count < 0) return kErrInvalidParameter;
  if (count > 0 && (attempted == nullptr || achieved == nullptr || loss == nullptr)) {
    return kErrInvalidParameter;
  }
  // All three arrays are set or none are. If the second or third copy fails, the ones already
  // copied are cleared too, so the arrays never differ in length.
  if (!CopyArray(&b->attempted, attempted, count) || !CopyArray(&b->achieved, achieved, count) ||
      !CopyArray(&b->loss, loss, count)) {
    b->attempted.clear();
    b->achieved.clear();
    b->loss.clear();
    return kErrNoResource;
  }
  return kErrNone;
}

int SetCapacityReportMaxBandwidth(CapacityReport* report, int direction,
                                  int32_t kilobytes_per_second) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  CapacityDirectionBlock* b = Block(report, direction);
  if (b == nullptr) return kErrInvalidParameter;
  // Multiplied in 64 bits so INT32_MAX kilobytes cannot overflow. For example, 1000 KB/s gives
  // 8000000 bits per second.
  b->max_bandwidth = static_cast<int64_t>(kilobytes_per_second) * 8000;
  return kErrNone;
}

int GetCapacityReportGroupId(const CapacityReport* report, int32_t* group_id) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  if (group_id != nullptr) *group_id = report->group_id;
  return kErrNone;
}

}  // namespace zorvi::engine
