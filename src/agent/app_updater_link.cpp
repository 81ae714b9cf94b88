/*
 * Forwards both updater calls to one registered source kept in an atomic pointer, answering -1
 * while none is set.
 */
#include "agent/app_updater_link.h"

#include <atomic>

namespace zorvi::agent {
namespace {
std::atomic<AppUpdateSource*> g_source{nullptr};
}  // namespace

void SetAppUpdateSource(AppUpdateSource* source) {
  g_source.store(source);
}

int GetAppUpdateVersion(int* major, int* minor, char* revision) {
  // Loaded once, so the null check and the call use the same pointer.
  AppUpdateSource* s = g_source.load();
  return s == nullptr ? -1 : s->GetAppUpdateVersion(major, minor, revision);
}

int RequestAppUpdate() {
  AppUpdateSource* s = g_source.load();
  return s == nullptr ? -1 : s->RequestAppUpdate();
}

}  // namespace zorvi::agent
