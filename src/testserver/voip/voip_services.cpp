/*
 * Brings up the VoIP upload port, the VoIP download port and the SIP responder, in that order and
 * on the one settings address, each only when its listen port is set. A failed start prefixes its
 * error with the port's name, stops what was already started and returns false. Advertise reports
 * the bound ports of the services that exist.
 */
#include "testserver/voip/voip_services.h"

namespace zorvi::testserver {

VoipServices::VoipServices(const ServerSettings& settings, RequestLogger log)
    : settings_(settings), log_(std::move(log)) {}

VoipServices::~VoipServices() {
  Stop();
}

bool VoipServices::Start(std::string* error) {
  const VoipSettings& v = settings_.voip;
  const std::string& address = settings_.address;
  if (v.upload_listen) {
    upload_ = std::make_unique<VoipUploadService>(settings_, log_);
    if (!upload_->Start(address, *v.upload_listen, error)) {
      *error = "VoIP upload port: " + *error;
      Stop();
      return false;
    }
  }
  if (v.download_listen) {
    download_ = std::make_unique<VoipDownloadService>(settings_, log_);
    if (!download_->Start(address, *v.download_listen, error)) {
      *error = "VoIP port: " + *error;
      Stop();
      return false;
    }
  }
  if (v.sip_listen) {
    sip_ = std::make_unique<SipResponder>(settings_, log_);
    if (!sip_->Start(address, *v.sip_listen, error)) {
      *error = "SIP port: " + *error;
      Stop();
      return false;
    }
  }
  return true;
}

// Stops in the reverse order of Start; a service that was never created is null and is skipped.
void VoipServices::Stop() {
  if (sip_) sip_->Stop();
  if (download_) download_->Stop();
  if (upload_) upload_->Stop();
}

void VoipServices::Advertise(ServicePorts* ports) const {
  if (upload_) ports->voip_upload = upload_->port();
  if (download_) ports->voip = download_->port();
  if (sip_) ports->sip = sip_->port();
}

}  // namespace zorvi::testserver
