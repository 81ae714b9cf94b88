// The speed-band summary a speed test sends the page for each direction: "&sa=" with one entry
// per band that held at least 0.9 % of the time ("bound,count,Mbps,percent;"), "&sas=" with the
// rest of the bands summarised ("percent,Mbps"), and "&ha=": the time-weighted mean speed of
// the up to three fastest significant bands.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string>

#include "engine/speed/data_times.h"

namespace zorvi::agent::wrappers {

// The summary text, or nullopt when there are no samples (the caller keeps what it had).
std::optional<std::string> BuildSpeedBandSummary(const engine::DataTime* samples, int count);

}  // namespace zorvi::agent::wrappers
