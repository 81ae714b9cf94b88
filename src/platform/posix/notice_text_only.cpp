// The notice of a build without X11: always the line.
#include "platform/notice.h"

namespace zorvi::platform {
namespace {

class LineNotice final : public Notice {
 public:
  bool showing() const override { return false; }
};

}  // namespace

std::unique_ptr<Notice> ShowNotice() {
  PrintNoticeLine();
  return std::make_unique<LineNotice>();
}

}  // namespace zorvi::platform
