// How the agent layer reaches the self-updater: the server version it has seen and the
// request to download it.
//
// Until an updater registers itself, both calls answer -1, as they do while an updater knows
// no server version yet.
// Thread safety: any thread; the registered source must outlive its registration.
#pragma once

namespace zorvi::agent {

class AppUpdateSource {
 public:
  virtual ~AppUpdateSource() = default;
  // -1 when no server version is known yet; else 0 and the version.
  virtual int GetAppUpdateVersion(int* major, int* minor, char* revision) = 0;
  // -1 when no server version is known yet; else asks for the download and returns 0.
  virtual int RequestAppUpdate() = 0;
};

// Registers the process's updater (null: none).
void SetAppUpdateSource(AppUpdateSource* source);

int GetAppUpdateVersion(int* major, int* minor, char* revision);
int RequestAppUpdate();

}  // namespace zorvi::agent
