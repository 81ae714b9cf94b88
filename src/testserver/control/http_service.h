// The test server's HTTP side: the requests an agent's engine and a test page make of it.
//
//   GET  /plimsek/PlimsekServer/pkz         configuration (sets the "uid" cookie)
//   GET  /plimsek/PlimsekServer/rtapass     test password
//   GET  /plimsek/PlimsekServer/acmcaps     capabilities
//   GET  /plimsek/PlimsekServer/ticket/...  ticket
//   POST /plimsek/PlimsekServer/report      report, stored; answered with its ids
//   GET  /plimsek/zorvilog?<message>        log upload, stored
//   GET  /plimsek/<path>                    files of the files directory
//   GET  /<path>                            the test page's files, when a web directory is set
//   GET  /                                  its index.html; without a web directory, a
//                                           redirect to /plimsek/ (the demo page)
//
// Paths are matched as they arrive, also in the absolute form a proxy client sends. The data
// transfer paths of the speed, firewall and route tests belong to other services that add their
// own routes to the same router. What the store holds is shown only on the admin listener
// (store_view_service.h), never here: it holds client addresses, cookies and whole reports.
//
// A report or log upload is answered only once it is stored. When the store is away (and its
// retries ran out) the request is read whole and the connection closed without an answer: the
// agent posts a report again only when no answer arrived, and any status would be final to it.
// While the server drains (RefuseNewTests) every ticket is refused as at full load ("MAX"),
// so that no new test begins while the running ones finish; the clients that took their
// configuration or a ticket before that and have not posted their report yet are listed
// (awaited_reports.h), so that the drain can wait for those reports.
//
// Ownership: the service keeps a copy of the settings and borrows the store, which must outlive
// it. Thread safety: handlers run on many connection threads at once; SetTicket may be called
// from any thread. Failure: every answer is an HTTP status; nothing throws out of a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "base/thread_annotations.h"
#include "testserver/common/server_settings.h"
#include "testserver/control/awaited_reports.h"
#include "testserver/files/file_service.h"
#include "testserver/http/http_router.h"
#include "testserver/store/report_store.h"

namespace zorvi::testserver {

inline constexpr std::string_view kPlimsekPrefix = "/plimsek/";
inline constexpr std::string_view kConfigPath = "/plimsek/PlimsekServer/pkz";
inline constexpr std::string_view kPasswordPath = "/plimsek/PlimsekServer/rtapass";
inline constexpr std::string_view kCapsPath = "/plimsek/PlimsekServer/acmcaps";
inline constexpr std::string_view kTicketPath = "/plimsek/PlimsekServer/ticket";
inline constexpr std::string_view kReportPath = "/plimsek/PlimsekServer/report";
inline constexpr std::string_view kLogUploadPath = "/plimsek/zorvilog";

class HttpService {
 public:
  HttpService(const ServerSettings& settings, ReportStore& store);

  void AddRoutes(Router* router);
  // Called with the peer's dotted address for every configuration request, before its answer
  // goes out (the VoIP download port trusts an address that did this over TCP). Set it before
  // the server starts.
  void OnConfiguration(std::function<void(const std::string& peer)> observer) {
    on_configuration_ = std::move(observer);
  }

  // Changes how later ticket requests are answered.
  void SetTicket(const TicketSettings& ticket);
  TicketSettings ticket() const;
  // From now on every ticket is refused (the server is draining); any thread.
  void RefuseNewTests() { draining_.store(true); }
  // Clients whose test began (before the drain) within `stale` and whose report has not been
  // stored yet; any thread.
  size_t ReportsAwaited(std::chrono::milliseconds stale) const { return awaited_.Awaited(stale); }

 private:
  HttpResponse Config(const HttpRequest& request);
  HttpResponse Ticket(const HttpRequest& request);
  HttpResponse Report(const HttpRequest& request);
  HttpResponse LogUpload(const HttpRequest& request);
  HttpResponse File(const HttpRequest& request) const;
  std::string NewUid();
  // The request's client address as the store keeps it (redacted when the settings ask).
  std::string ClientAddress(const HttpRequest& request) const;

  const ServerSettings settings_;
  ReportStore& store_;
  FileService files_;
  FileService web_;
  mutable Mutex mutex_;
  TicketSettings ticket_ GUARDED_BY(mutex_);
  std::mt19937_64 random_ GUARDED_BY(mutex_);
  std::atomic<uint32_t> tickets_issued_{0};
  std::function<void(const std::string& peer)> on_configuration_;
  std::atomic<bool> draining_{false};
  AwaitedReports awaited_;
};

// The value of the "uid" cookie a request carries, when it is a sane one (1 to 64 letters,
// digits, '-' or '_'); empty otherwise.
std::string UidCookie(const HttpRequest& request);

}  // namespace zorvi::testserver
