/*
 * Turns the test-kind and store-operation enums into the fixed lower-case labels that metrics and
 * logs carry; each switch covers every enumerator, and any other value gets "unknown".
 */
#include "testserver/common/service_events.h"

namespace zorvi::testserver {

std::string_view TestKindName(TestKind kind) {
  switch (kind) {
    case TestKind::kSpeedDownload:
      return "speed_download";
    case TestKind::kSpeedUpload:
      return "speed_upload";
    case TestKind::kCapacityDownstream:
      return "capacity_downstream";
    case TestKind::kCapacityUpstream:
      return "capacity_upstream";
    case TestKind::kVoipUpload:
      return "voip_upload";
    case TestKind::kVoipDownload:
      return "voip_download";
    case TestKind::kFirewall:
      return "firewall";
    case TestKind::kRoute:
      return "route";
  }
  // Reached only for an integer cast into TestKind that matches none of the cases above.
  return "unknown";
}

std::string_view StoreOperationName(StoreOperation operation) {
  switch (operation) {
    case StoreOperation::kAddReport:
      return "add_report";
    case StoreOperation::kAddLogMessage:
      return "add_log_message";
    case StoreOperation::kRead:
      return "read";
    case StoreOperation::kConnect:
      return "connect";
  }
  return "unknown";
}

}  // namespace zorvi::testserver
