// Version and update negotiation with the page (page type 09).
//
// The page tells the lowest and highest agent version it works with; the agent answers with
// its version and then go ahead, an update offer, "update required" or "an update cannot
// help", using the version its updater has seen on the update server, if any. Versions are
// compared as major and minor written together (5.46 → 546, 5.7 → 57, 5.100 → 5100).
//
// What a page settles here (the version number its audit headers show, its range, whether a
// declined update lets it proceed) is its connection's (ConnectionRecords::Version): another
// page's exchange changes none of it.
//
// Thread safety: runs on the requesting connection's thread, which handles that connection's
// messages one after another.
#pragma once

#include <string>

#include "agent/connection_records.h"
#include "agent/page_message.h"

namespace zorvi::agent {

class VarnTestInstance;

inline constexpr const char* kUpdatePassword = "mopleraxundi";
// The maker's help pages; the update page takes the current version after "cv=".
inline constexpr const char* kUpdateHelpAddress = "https://support.zorvi.app/agent/update?cv=";
inline constexpr const char* kNotCompatibleHelpAddress =
    "https://support.zorvi.app/agent/not-compatible";

// Acts on a type 09 message (codes 248, 249, 250, 550).
void HandleVersionMessage(VarnTestInstance& instance, const ConnectionRecord& record,
                          const PageHeader& header);

// Code 249 after the version reply.
void CheckForUpdate(VarnTestInstance& instance, const ConnectionRecord& record,
                    const std::string& lowest, const std::string& highest);
// Code 248.
void CheckUpdatePassword(VarnTestInstance& instance, int socket_id, const std::string& password);

// Major and minor written together and read as one number.
int JoinedVersion(int major, int minor);

}  // namespace zorvi::agent
