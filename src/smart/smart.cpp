/*
 * Gives the smart extend entry points in namespace gb bodies that do no work: the plan's
 * description is empty, and planning and encoding always fail with one message.
 */
#include "smart/smart.h"

namespace gb {

std::string SmartPlan::Describe() const { return {}; }

Result<SmartPlan> smartPlan(const VideoInfo&, Size) {
  return fail("smart extend isn't available in this version");
}

Status EncodeSmart(std::stop_token, const std::string&, const VideoInfo&, const SmartPlan&, const ProgressFn&,
                   const Options&, const Outputs&) {
  return fail("smart extend isn't available in this version");
}

}  // namespace gb
