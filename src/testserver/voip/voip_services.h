// plimsek-server's VoIP services in one place: the upload and download ports of the voice
// streams and the SIP responder, each started when the settings ask for it (VoipSettings), and
// the ports they bound for the configuration answer.
//
// Ownership: owns the services. Thread safety: Start/Stop from the owning thread; the accessors
// from any thread after Start. Failure: Start answers false with words, having stopped what it
// had started.
#pragma once

#include <memory>
#include <string>

#include "testserver/common/server_settings.h"
#include "testserver/http/http_connection.h"
#include "testserver/voip/sip_responder.h"
#include "testserver/voip/voip_download_service.h"
#include "testserver/voip/voip_upload_service.h"

namespace zorvi::testserver {

class VoipServices {
 public:
  VoipServices(const ServerSettings& settings, RequestLogger log);
  ~VoipServices();
  VoipServices(const VoipServices&) = delete;
  VoipServices& operator=(const VoipServices&) = delete;

  bool Start(std::string* error);
  void Stop();
  // Writes the bound ports of the services that run into ports (voip, voip_upload, sip).
  void Advertise(ServicePorts* ports) const;

  // Null for a service that does not run.
  VoipUploadService* upload() { return upload_.get(); }
  VoipDownloadService* download() { return download_.get(); }
  SipResponder* sip() { return sip_.get(); }

 private:
  const ServerSettings settings_;
  RequestLogger log_;
  std::unique_ptr<VoipUploadService> upload_;
  std::unique_ptr<VoipDownloadService> download_;
  std::unique_ptr<SipResponder> sip_;
};

}  // namespace zorvi::testserver
